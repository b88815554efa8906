// Runs an undefined instruction: the program dies of SIGILL.
int main(void)
{
	__asm__ volatile(".word 0xe7f000f0");
	return 0;
}
