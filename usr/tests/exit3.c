// Ends at once with status 3: as init, the system's end names it.
int main(void)
{
	return 3;
}
