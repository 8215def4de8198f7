// The server program with a client cap of the load suite's own, so that the
// refusal of a full table is reached without tens of thousands of sockets.
#include "server/run.h"

int main(int argc, char** argv) {
    server_settings settings;
    settings.client_cap = CLIENT_CAP;
    return run_server(argc, argv, settings);
}
