/*
 * Forwards the expiry of four timers to the one shared CNginxCommModule, each passing its own
 * DialTimer value, so the module alone decides what happens next.
 */
#include "nginxcomm/Timers.h"

#include "nginxcomm/NginxCommModule.h"

using DuRezoviz::Singleton;

void CNginxLoginTimer::OnTimer() { Singleton<CNginxCommModule>::Instance()->OnTimer(DialTimer::Login); }
void CQvTcpConnectTimer::OnTimer() { Singleton<CNginxCommModule>::Instance()->OnTimer(DialTimer::Connect); }
void CNginxHeartbeatTimer::OnTimer() { Singleton<CNginxCommModule>::Instance()->OnTimer(DialTimer::Heartbeat); }
void CNginxQuitTimer::OnTimer() { Singleton<CNginxCommModule>::Instance()->OnTimer(DialTimer::Quit); }
