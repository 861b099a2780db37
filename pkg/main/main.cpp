// Entry point of the plugin's backend process.
int main() { return 0; }
