// The tracker event channel: plain TCP on the local host at CONFIG TRACKER_EVENT_PORT. Senders
// write one unframed event ("appltype text") per connection; a tracker takes one event per
// receive; the main multi-tracker also keeps its workers' connections and forwards events to them
// framed ("$^$", the payload length in four blank-padded digits, the payload). The Windows event
// log writer of the same module is in os_event_log.cpp.
//
// Module state (one per process): the event socket (the listen socket, or a worker's connection),
// the port text the listener was started on and the listener's connections whose first message is
// still being read (closed by OS_EVENT_shut_srv). Only the tracker loop uses it; the termination
// pipe's thread may close the listen socket while the loop waits on it. A sender's connections
// kept for their receivers are under a lock of their own.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_event_worker.h"
#include "runtime/core/ulvlist.h"

inline constexpr int OS_EVENT_APPLTYPE_SIZE = 32;     // appltype out: 31 characters and the NUL
inline constexpr int OS_EVENT_RECV_SIZE = 1024;       // every receive buffer
inline constexpr int OS_EVENT_PORT_SIZE = 64;         // a port text: 63 characters
inline constexpr int OS_EVENT_MAX_EVENT = 127;        // an unframed event, in characters
inline constexpr int OS_EVENT_MAX_PAYLOAD = OS_EVENT_RECV_SIZE - 1;   // a framed payload, in bytes
inline constexpr const char* OS_EVENT_PREFIX = "$^$";
inline constexpr int OS_EVENT_LENGTH_WIDTH = 4;
// Connections of the listener read at once while their first message is not whole; one more that
// has not sent its whole message when taken is refused at once. Each has 1 second to send it.
inline constexpr int OS_EVENT_HELD_MOST = 64;

// Kinds of OS_EVENT_receive_from_multiple_senders.
inline constexpr int OS_EVENT_KIND_EVENT = 0;
inline constexpr int OS_EVENT_KIND_WORKER_ID = 1;
inline constexpr int OS_EVENT_KIND_INTERNAL = 3;

// A worker's connection to the multi-tracker.
struct OS_EVENT_CONNECTION {
    OS_COMM_HANDLE handle;
    OS_COMM_SESSION session;
};

// ---- Listener --------------------------------------------------------------------------------

// 1 listener running (now or before), 2 failure.
int OS_EVENT_init_srv();
// Closes the event socket and marks it invalid: the next OS_EVENT_init_srv starts anew. 1.
int OS_EVENT_shut_srv();
// Shuts the event socket down (which ends a wait on it in another thread) and closes it; the
// number stays. For process shutdown (the default of OS_PROC_hooks::close_listen_socket). 1.
int OS_EVENT_close_listen_socket();
// The event socket (-1 when there is none).
SOCKET OS_EVENT_get_event_socket();

// ---- Senders and receivers -------------------------------------------------------------------

// One unframed event to the listener: 1 sent, 2 failure (also for an event over 127 characters),
// -1 TRACKER_EVENT_PORT missing. length and flag are not used. The event ends where the sender's
// writing ends (its half of the connection is shut); the connection itself is kept open by the
// process until the receiver closes it (at most a minute): a receiver takes events only from
// root's and the agent's account, and the kernel names the owner of a socket only while a process
// holds it. A process that ends soon after sending waits for OS_EVENT_wait_taken first.
int OS_EVENT_send(const char* appltype, const char* text, int length, int flag);
// Waits at most timeout_ms until the receivers have closed the connections of every event this
// process sent (each taken, or refused): true when they have; false when some still wait, whose
// events the receiver will refuse if the process ends first.
bool OS_EVENT_wait_taken(int timeout_ms);
// Receivers on the listener read every connection that has bytes in each wake, so that one
// connection never holds the others: a connection that does not send its whole message within 1
// second, a message that is not an event and a peer from elsewhere are traced and closed, and the
// wait goes on. Their 2 is a failure of the wait or of the listener itself.
//
// One event: 1, 46 time-out, 2 failure (or the code of OS_EVENT_init_srv). appltype holds
// OS_EVENT_APPLTYPE_SIZE bytes, text text_size bytes.
int OS_EVENT_receive(char* appltype, char* text, int text_size, void* unused, int timeout);
// The main multi-tracker's receive: an event (kind 0), an internal event (3) or a worker's
// identifier (1, its connection left open in *accepted); worker connections found closed get
// state 2. 1 (also when only workers' sockets were readable: then nothing else is set), 46
// time-out, 2 failure.
int OS_EVENT_receive_from_multiple_senders(int* kind, char* appltype, char* text, int text_size, void* unused,
                                           int timeout, SOCKET* accepted, ULVLIST_handle_typ* workers);
// Forwards one event framed to a worker (record: OS_EVENT_WORKER_HEAD first). 1 sent, 2 failure
// (also for a payload over 1,023 bytes).
int OS_EVENT_send_to_tracker_worker(void* record, const char* appltype, const char* text);
// A worker reads one forwarded event on its event socket: 1, 46 time-out, 2 failure (a vanished
// peer also closes the event socket).
int OS_EVENT_receive_from_tracker(char* appltype, char* text, int text_size, void* unused, int timeout);

// ---- A worker's connection -------------------------------------------------------------------

void OS_EVENT_reset_connection(OS_EVENT_CONNECTION* connection);
// 1 connected with its session open, else the failing step's code.
int OS_EVENT_open_connection(OS_EVENT_CONNECTION* connection);
// The session's socket becomes the event socket. 1.
int OS_EVENT_use_connection_socket(OS_EVENT_CONNECTION* connection);
// The text framed on the session: OS_COMM_sess_write's 1, 2 or 6 (2 also for a text over 1,023
// bytes).
int OS_EVENT_send_on_connection(OS_EVENT_CONNECTION* connection, const char* text);
// 2 when the peer closed, else 1.
int OS_EVENT_is_connection_alive(OS_EVENT_CONNECTION* connection);
int OS_EVENT_close_connection(OS_EVENT_CONNECTION* connection);
// Stores *socket in the record's first field.
void* OS_EVENT_set_worker_socket(void* record, SOCKET* socket);
// Closes the record's socket (and marks it -1): 1, or 2 when the close failed.
int OS_EVENT_close_worker_socket(void* record);

// ---- Self-test -------------------------------------------------------------------------------

// Makes the agent's internal utility send a test event: 2 it was sent, 1 it was not.
int OS_EVENT_test_event_listener();

// ---- One message on a socket -----------------------------------------------------------------

// 0 message read (framed or up to the peer's close), 1 error (also a frame that does not fit:
// it is read to its end and dropped), -1 time-out (or shutdown in the main multi-tracker),
// -2 the peer closed before sending anything. buffer holds size bytes and stays terminated.
int OS_EVENT_NonBlockingRecv(SOCKET sock, const timeval* timeout, char* buffer, int size);
// 0 sent, 1 not writable in time or a failed send.
int OS_EVENT_NonBlockingSend(SOCKET sock, const timeval* timeout, const char* text);
// Sends the text in chunks of the send buffer less 256: 0 sent, 1 failure.
int OS_EVENT_SendPacket(SOCKET sock, const char* text);

// ---- Helpers ----------------------------------------------------------------------------------

// The listen socket on the port (moved to a free port when busy: port is rewritten, it holds
// OS_EVENT_PORT_SIZE bytes), or -1.
SOCKET os_event_start_srv(char* port);
int os_event_getFreePort(char* port);
// Splits "appltype text" at its first blank: 1, 2 without a blank.
int os_event_extract(const char* message, char* appltype, int appltype_size, char* text, int text_size);
// A blocking connect: 0, 1 failure.
int os_event_connect(SOCKET sock, const sockaddr* address, socklen_t length);
int os_event_get_send_buffer_size(SOCKET sock);
void os_event_socket_error_text(char* buffer, int size);

// Forgets the module state without closing anything, and the self-test's command (tests only).
void os_event_reset_for_tests();

// ---- The Windows event log (os_event_log.cpp) -------------------------------------------------

inline constexpr const char* OS_EVENT_LOG_DEFAULT_SOURCE = "ZA_Rirar";
inline constexpr std::size_t OS_EVENT_LOG_SOURCE_MAX = 511;
inline constexpr std::uint32_t OS_EVENT_LOG_DEFAULT_ID = 10;

// Event types.
inline constexpr std::uint16_t OS_EVENT_LOG_SUCCESS = 0;
inline constexpr std::uint16_t OS_EVENT_LOG_ERROR = 1;
inline constexpr std::uint16_t OS_EVENT_LOG_WARNING = 2;
inline constexpr std::uint16_t OS_EVENT_LOG_INFORMATION = 4;
inline constexpr std::uint16_t OS_EVENT_LOG_AUDIT_SUCCESS = 8;
inline constexpr std::uint16_t OS_EVENT_LOG_AUDIT_FAILURE = 16;

// Writes one event under the source (none or longer than 511 characters: "ZA_Rirar"); id 0 is
// written as 10 and an unknown type as an error. Problems are only traced.
void OS_EVENT_writeMessageToEventLog(const char* message, const char* source, std::uint32_t id, std::uint16_t type);
void os_makeNewEvent(const char* message, const char* source, std::uint32_t id, std::uint16_t type);
// Registers the source: CategoryCount, CategoryMessageFile, EventMessageFile and TypesSupported
// (7) under HKLM "SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>", each written
// only when it differs. 1 all four in place, 2 failure.
int OS_EVENT_prepareRegistryForWriteMessageToEventLog(const char* source, std::uint32_t category_count,
                                                      const char* category_file, const char* event_file);
// One value of that key (an open key of the key store): 1 in place, 2 failure.
int OS_EVENT_prepareRegistryForWriteMessageToEventLogValueCare(void* key, const char* name, const void* data,
                                                               std::uint32_t length, std::uint32_t type);
// 1 a known event type, 2 not.
int os_event_is_valid_type(std::uint16_t type);
