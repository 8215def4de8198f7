// Program entry: one server, with the settings it was built with, on the
// port given on the command line.
#include "server/run.h"

int main(int argc, char** argv) { return run_server(argc, argv, server_settings{}); }
