// Program entry: the server with the settings it was built with, on the port
// given on the command line; in the site build, with the settings of its
// environment, as many loops as SERVER_LOOPS asks for.
#include "server/run.h"

int main(int argc, char** argv) { return run_server(argc, argv, server_settings{}); }
