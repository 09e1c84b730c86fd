#include "nginxcomm/Timers.h"

#include "nginxcomm/NginxCommModule.h"

using DuRezoviz::Singleton;

void CNginxLoginTimer::OnTimer() { Singleton<CNginxCommModule>::Instance()->LoginHttp(); }
void CQvTcpConnectTimer::OnTimer() { Singleton<CNginxCommModule>::Instance()->OnTcpConnectTimer(); }
void CNginxHeartbeatTimer::OnTimer() { Singleton<CNginxCommModule>::Instance()->OnHeartbeatTimer(); }
void CNginxQuitTimer::OnTimer() { Singleton<CNginxCommModule>::Instance()->OnQuitTimer(); }
