// Placeholder entry point; the admin tool replaces it.
int main() { return 0; }
