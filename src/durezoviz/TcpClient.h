#pragma once
// TPTCPClient: one outgoing TCP connection with an asynchronous send queue, polled by
// its owner. ITPListener receives its events.
//
// Thread rules: a client is used by one thread only (the owner's task thread). Connect
// blocks that thread for at most the select time-out; everything else never blocks.
// Callbacks (OnReceive, OnSendComplete, OnClose) are delivered only from inside
// Heartbeat(), on the calling thread, never from Send or Close. A callback may call
// Close() (and then no further callback of that poll is delivered).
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
    virtual int OnEvent(int a, int b, int c, int d) = 0;
    virtual ~ITPListener();
};

// Result codes of Connect / Send / Heartbeat (0 success, negative failure).
enum TPResult {
    TP_OK = 0,
    TP_ERR_ARG = -1,          // bad address text, port outside 1..65535, empty send
    TP_ERR_SOCKET = -2,       // the OS refused to create or configure a socket
    TP_ERR_REFUSED = -3,      // connection refused
    TP_ERR_TIMEOUT = -4,      // no answer within the select time-out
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
    // Time limit of each Connect attempt. Safe from any thread; read when Connect starts.
    static void SetSelectTimeout(long sec, long usec);
};

class TPTCPClient : public ITPObject {
public:
    static constexpr uint32_t kMaxSendQueueBytes = 4u * 1024u * 1024u;

    // listener: not owned, must outlive the client. param: kept for the interface, unused.
    TPTCPClient(ITPListener* listener, int param);
    ~TPTCPClient() override;
    TPTCPClient(const TPTCPClient&) = delete;
    TPTCPClient& operator=(const TPTCPClient&) = delete;

    // Closes any current connection (without OnClose), then connects to a dotted IPv4
    // address under the select time-out. 0 when connected, a negative TPResult otherwise.
    int Connect(const char* ip, int port);
    // Queues len bytes (not copied) under sendId and starts sending at once without
    // blocking. 0: accepted, OnSendComplete follows from a later Heartbeat. Negative: refused.
    int Send(uint32_t sendId, const uint8_t* data, uint32_t len);
    // Closes the connection, abandons queued sends; no callback. Safe when not open.
    void Close();
    // Poll: delivers finished sends, flushes the queue, drains what is readable and
    // delivers a close. 0 on success, TP_ERR_NOT_OPEN when there is no connection.
    virtual int Heartbeat();
    bool IsOpen() const { return m_socket != kInvalidSocket; }
    // Bytes queued and not yet handed to the OS.
    uint32_t QueuedBytes() const { return m_queuedBytes; }
    // The task thread whose wait should also watch this socket: readable always,
    // writable while sends are queued. Null: none. The client registers on Connect and
    // unregisters on Close; Connect/Close must then run on that thread.
    void SetWatcher(CQvTaskTimerThread* thread);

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
// Starts a connect and waits up to timeoutUs for it. Returns a TPResult.
int ConnectWithin(SocketHandle s, uint32_t ipv4NetOrder, uint16_t port, int64_t timeoutUs);
// > 0 bytes sent, kIoWouldBlock or kIoError. Never raises SIGPIPE.
int SendSome(SocketHandle s, const uint8_t* data, uint32_t len);
// > 0 bytes read, 0 orderly close by the peer, kIoWouldBlock or kIoError.
int RecvSome(SocketHandle s, uint8_t* buf, uint32_t len);
// Parses dotted IPv4 text; false when it is not one.
bool ParseIpv4(const char* text, uint32_t& ipv4NetOrder);
}  // namespace tcp_platform

}  // namespace DuRezoviz
