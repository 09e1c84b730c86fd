#pragma once
// TPTCPClient: one outgoing TCP connection with an asynchronous send queue, polled by
// its owner. ITPListener receives its events.
//
// Thread rules: a client is used by one thread only (the owner's task thread). Nothing
// blocks: StartConnect only starts a non-blocking connect, and its outcome is seen by a
// later Heartbeat (the watched socket turns writable, or fails, and wakes the owner's
// loop). There is no time limit here: the owner ends an attempt it has waited for long
// enough with Close().
// Callbacks (OnReceive, OnSendComplete, OnClose, OnEvent) are delivered only from inside
// Heartbeat(), on the calling thread, never from StartConnect, Send or Close. A callback
// may call Close() (and then no further callback of that poll is delivered).
//
// Ownership: Send does not copy. The bytes passed to Send must stay valid until their
// OnSendComplete is delivered, or until Close() / the connection's OnClose.
//
// Memory bounds: a receive poll reads in 64 KiB chunks and at most 4 MiB per Heartbeat;
// the send queue holds at most kMaxSendQueueBytes (4 MiB): a Send that would exceed it
// (a peer that stopped reading) is refused with an Error log line, the connection is
// shut down and its OnClose comes from the next Heartbeat.
#include <cstdint>
#include <deque>

#include "durezoviz/Socket.h"

namespace DuRezoviz {

class CQvTaskTimerThread;

class ITPListener {
public:
    // Slot order is part of the interface: OnSendComplete, OnReceive, OnClose, OnEvent, dtor.
    // result 0: every byte of the send was handed to the OS.
    virtual int OnSendComplete(int a, int b, uint32_t sendId, int result) = 0;
    // data is valid during the call only.
    virtual int OnReceive(int a, int b, const uint8_t* data, int len) = 0;
    // The peer closed the connection or it failed; the client is closed already.
    virtual int OnClose(int a, int b) = 0;
    // a == TP_EVENT_CONNECT: the attempt of StartConnect ended; b is its result (TP_OK:
    // the connection stands and takes sends; negative: a TPResult, the client is closed).
    virtual int OnEvent(int a, int b, int c, int d) = 0;
    virtual ~ITPListener();
};

// Event codes of ITPListener::OnEvent.
enum TPEvent {
    TP_EVENT_CONNECT = 1,
};

// Result codes of Connect / Send / Heartbeat (0 success, negative failure).
enum TPResult {
    TP_OK = 0,
    TP_ERR_ARG = -1,          // bad address text, port outside 1..65535, empty send
    TP_ERR_SOCKET = -2,       // the OS refused to create or configure a socket
    TP_ERR_REFUSED = -3,      // connection refused
    TP_ERR_TIMEOUT = -4,      // no answer within the owner's deadline (the owner reports it)
    TP_ERR_CONNECT = -5,      // any other connect failure (unreachable, reset...)
    TP_ERR_NOT_OPEN = -6,     // no connection
    TP_ERR_QUEUE_FULL = -7,   // send queue bound exceeded; the connection is being closed
};

class ITPObject {
public:
    virtual ~ITPObject();
    // Once per process, before the first socket (Winsock start-up on Windows). 0 on success.
    static int Startup();
    static void Cleanup();
};

class TPTCPClient : public ITPObject {
public:
    static constexpr uint32_t kMaxSendQueueBytes = 4u * 1024u * 1024u;

    // listener: not owned, must outlive the client. param: kept for the interface, unused.
    TPTCPClient(ITPListener* listener, int param);
    ~TPTCPClient() override;
    TPTCPClient(const TPTCPClient&) = delete;
    TPTCPClient& operator=(const TPTCPClient&) = delete;

    // Closes any current connection or attempt (without callbacks), then starts a
    // non-blocking connect to a dotted IPv4 address. TP_OK: started (IsConnecting()); its
    // outcome comes from a later Heartbeat as OnEvent(TP_EVENT_CONNECT, result, 0, 0),
    // also when the OS finished it at once. Negative TPResult: failed at once, no callback.
    int StartConnect(const char* ip, int port);
    // Queues len bytes (not copied) under sendId and starts sending at once without
    // blocking. 0: accepted, OnSendComplete follows from a later Heartbeat. Negative:
    // refused (TP_ERR_NOT_OPEN also while the connect is still under way).
    int Send(uint32_t sendId, const uint8_t* data, uint32_t len);
    // Closes the connection or abandons the attempt, abandons queued sends; no callback.
    // Safe when not open.
    void Close();
    // Poll: while connecting, sees whether the connect ended (and delivers the outcome);
    // when connected, delivers finished sends, flushes the queue, drains what is readable
    // and delivers a close. 0 on success, TP_ERR_NOT_OPEN when there is no socket.
    virtual int Heartbeat();
    // A connection stands (connected, not merely under way).
    bool IsOpen() const { return m_socket != kInvalidSocket && !m_connecting; }
    // A connect started by StartConnect has not ended yet.
    bool IsConnecting() const { return m_socket != kInvalidSocket && m_connecting; }
    // Bytes queued and not yet handed to the OS.
    uint32_t QueuedBytes() const { return m_queuedBytes; }
    // The task thread whose wait should also watch this socket: writable while the
    // connect is under way (a failed connect shows there too), then readable always and
    // writable while sends are queued. Null: none. The client registers on StartConnect
    // and unregisters on Close; StartConnect/Close must then run on that thread.
    void SetWatcher(CQvTaskTimerThread* thread);
    CQvTaskTimerThread* Watcher() const { return m_watcher; }

private:
    struct PendingSend {
        uint32_t id;
        const uint8_t* data;
        uint32_t len;
        uint32_t sent;
    };

    void UpdateWatch();
    // Closes the socket and delivers OnClose. Returns false: the poll must end.
    bool Fail();
    int FlushQueue(bool& failed);

    ITPListener* m_listener;
    int m_param;
    SocketHandle m_socket;
    CQvTaskTimerThread* m_watcher;
    std::deque<PendingSend> m_queue;
    std::deque<uint32_t> m_completed;  // send ids whose bytes are all handed to the OS
    uint32_t m_queuedBytes;
    bool m_closeDue;                   // shut down by Send; OnClose due at the next poll
    uint32_t m_generation;             // bumped by Close: callbacks may close the client
    bool m_watchWritable;
    bool m_connecting;                 // the socket's connect has not ended yet
};

// Socket primitives of this platform (TcpClient_posix.cpp / TcpClient_win.cpp), for the
// utility library's own use.
namespace tcp_platform {
enum IoResult { kIoWouldBlock = -1, kIoError = -2 };
int Startup();
void Cleanup();
// A non-blocking TCP socket with Nagle off; kInvalidSocket on failure.
SocketHandle OpenStream();
void CloseSocket(SocketHandle s);
void ShutdownBoth(SocketHandle s);
// Result of StartConnect / ConnectStatus besides the TPResult codes: not ended yet.
constexpr int kConnectPending = 1;
// Starts a non-blocking connect: TP_OK (connected at once), kConnectPending, or the
// TPResult of an immediate failure.
int StartConnect(SocketHandle s, uint32_t ipv4NetOrder, uint16_t port);
// Without waiting: kConnectPending while the connect started on s is under way, then
// TP_OK or the TPResult of its failure.
int ConnectStatus(SocketHandle s);
// > 0 bytes sent, kIoWouldBlock or kIoError. Never raises SIGPIPE.
int SendSome(SocketHandle s, const uint8_t* data, uint32_t len);
// > 0 bytes read, 0 orderly close by the peer, kIoWouldBlock or kIoError.
int RecvSome(SocketHandle s, uint8_t* buf, uint32_t len);
// Parses dotted IPv4 text; false when it is not one.
bool ParseIpv4(const char* text, uint32_t& ipv4NetOrder);
}  // namespace tcp_platform

}  // namespace DuRezoviz
