// The program behind a folder's shared precompiled test headers; it is built, never run.
int main() { return 0; }
