#pragma once
// Contract of the transport library srv_ZOVA_TPKT_Transport.dll: its entry points and the
// callbacks it makes. Every entry point returns -1 on failure and leaves the system error
// code for GetLastError (errno on POSIX). The first argument of every callback is the
// server handle that StartTPKTServer returned.
//
// Any thread may call the entry points at once. Callbacks come on the library's threads, the
// callbacks of one client never overlapping and in order: connect, data..., disconnect.
// Data handed to an entry point stays the caller's (it is copied before the call returns);
// pointers handed to a callback are the library's, valid only during the call.
#include <cstddef>
#include <cstdint>

#include "platform/callconv.h"

namespace tpkt_api {

inline constexpr char kLibraryName[] = "srv_ZOVA_TPKT_Transport.dll";

// The most characters of a connect callback's address that the service keeps, wherever it
// keeps one: INET6_ADDRSTRLEN, so that every IPv4, IPv6 and IPv4-mapped text stays whole and
// two clients are never told apart by a cut-off prefix.
inline constexpr size_t kAddressLength = 46;

// Events that concern no one client: value1 is one of the notices below, client is -1.
using NotifyProc = void(ORL_STDCALL*)(int32_t server, int32_t client, int32_t value1,
                                      int32_t value2);
// data points to one whole message, valid only during the call.
using DataProc = void(ORL_STDCALL*)(int32_t server, int32_t client, const void* data, int32_t size);
// address: the peer's IP address as text; tag: the client's class from the library settings.
using ConnectProc = void(ORL_STDCALL*)(int32_t server, int32_t client, const char* address,
                                       int32_t tag);
// reason: one of the texts below; code: the system error code behind it, or 0.
using DisconnectProc = void(ORL_STDCALL*)(int32_t server, int32_t client, const char* reason,
                                          int32_t code);

// options: "<listen address>[,NOTPKT=YES][,LAYER=<name>]"; an empty address listens on every
// local address. Result: the server handle.
using StartTPKTServerProc = int32_t(ORL_STDCALL*)(const char* options, int32_t port,
                                                  NotifyProc notify, DataProc data,
                                                  ConnectProc connect, DisconnectProc disconnect);
// Closes the listener and every connection, delivers their disconnect callbacks and returns
// when no callback of that server runs any more; none comes afterwards.
using StopTPKTServerProc = int32_t(ORL_STDCALL*)(int32_t server);
// Asks for the connection to be closed; the disconnect callback follows on a library thread.
using DisconnectClientProc = int32_t(ORL_STDCALL*)(int32_t server, int32_t client);
// Queues one message for every connected client; result: how many clients took it.
using SendToAllProc = int32_t(ORL_STDCALL*)(int32_t server, const void* data, int32_t size);
// Queues one message for a client; the data has been copied when the call returns.
using SendToClientProc = int32_t(ORL_STDCALL*)(int32_t server, int32_t client, const void* data,
                                               int32_t size);
// Queues one message for every client connected from that address (as the connect callback
// gave it); result: how many took it, -1 when none did.
using SendToProc = int32_t(ORL_STDCALL*)(int32_t server, const char* address, const void* data,
                                         int32_t size);
// Optional, ours: one message handed to the data callback of the client will get no answer.
// Its place among the client's MaxUnanswered is free at once, so a client whose requests are
// refused is read on without waiting, up to a few hundred releases a second per client (a
// flood of refused messages stays held back). A library without it frees such places only
// slowly.
using ReleaseMessageProc = int32_t(ORL_STDCALL*)(int32_t server, int32_t client);

inline constexpr char kStartTPKTServerEntry[] = "StartTPKTServer";
inline constexpr char kStopTPKTServerEntry[] = "StopTPKTServer";
inline constexpr char kDisconnectClientEntry[] = "DisconnectClient";
inline constexpr char kSendToAllEntry[] = "SendToAll";
inline constexpr char kSendToClientEntry[] = "SendToClient";
inline constexpr char kSendToEntry[] = "SendTo";
inline constexpr char kReleaseMessageEntry[] = "ReleaseMessage";  // optional

// Reasons passed to the disconnect callback.
inline constexpr const char* kReasonClosedByPeer = "closed by the peer";
inline constexpr const char* kReasonConnectionLost = "connection lost";
inline constexpr const char* kReasonBadVersion = "bad TPKT version";
inline constexpr const char* kReasonBadReserved = "bad TPKT reserved byte";
inline constexpr const char* kReasonBadLength = "bad TPKT length";
inline constexpr const char* kReasonDisconnected = "disconnected by the server";
inline constexpr const char* kReasonSendQueueFull = "send queue full";
inline constexpr const char* kReasonServerStopped = "server stopped";
inline constexpr const char* kReasonFirstMessageTimeout = "no complete message in time";
inline constexpr const char* kReasonMessageTimeout = "message not completed in time";

// Notices of the notify callback (value1). A refused connection gets no other callback;
// value2 is the peer's IPv4 address as a<<24|b<<16|c<<8|d (0 for an IPv6 peer).
inline constexpr int32_t kNoticeRefusedAtLimit = 1;     // MaxConnections reached
inline constexpr int32_t kNoticeRefusedNotAllowed = 2;  // not on the Allow list
inline constexpr int32_t kNoticeRefusedPerAddress = 3;  // MaxConnectionsPerAddress reached
// MaxConnections was lowered to fit the open-file limit; value2 is the new limit.
inline constexpr int32_t kNoticeConnectionsLowered = 4;

}  // namespace tpkt_api
