// Readiness for a service manager: the one datagram that a systemd unit of
// Type=notify waits for. The protocol is a single AF_UNIX datagram to the
// socket named in $NOTIFY_SOCKET, so no library is linked for it.
#ifndef SERVER_NOTIFY_H
#define SERVER_NOTIFY_H

// Sends "READY=1" to $NOTIFY_SOCKET, a path or, with a leading '@', an
// abstract socket name. Without the variable nobody waits, and it does
// nothing. False when the variable is set but the datagram could not go.
bool notify_ready();

#endif  // SERVER_NOTIFY_H
