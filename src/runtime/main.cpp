// Entry point of the braidhub daemon; everything else lives in braidhub_core.
int braidhub_main(int argc, char **argv);

int main(int argc, char **argv) { return braidhub_main(argc, argv); }
