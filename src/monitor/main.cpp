// Placeholder agent until the dashboard server lands.
int main() { return 0; }
