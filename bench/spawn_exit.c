/* The host's small static program for the exec benchmark: exits at once. */
int main(void) { return 0; }
