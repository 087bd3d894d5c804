// Placeholder entry until the start-up sequence lands: it scans nothing and serves nothing.
int main() { return 0; }
