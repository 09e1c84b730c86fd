/*
 * Turns requests and voice engine notices into typed objects that carry them to the module thread.
 * The constructors copy their arguments into members, so a task doesn't depend on its poster's
 * strings. A call may end while a task about it waits, so tasks carry a call id, number or session
 * id, which VoiceLineSession's handlers compare with the current call.
 */
#pragma once
// Tasks of the voice module (ZURIModule). Every task but ExitTask is a plain data carrier
// built completely by its poster (any thread) and read afterwards only by the module
// thread, which dispatches on m_type in ZURIModule::processTask.
#include <cstdint>
#include <string>

#include "framework/Task.h"

namespace ns_rcstask {

// Each value belongs to one class below; sharing one would leave two payloads indistinguishable at
// dispatch.
enum TaskType : int32_t {
    kLogin = 1001,
    kLogout = 1002,
    kUserStatusChanged = 1003,
    kCallout = 1004,
    kCallConnected = 1005,
    kCallIn = 1006,
    kCallInAccept = 1007,
    kCallOff = 1008,
    kCallOver = 1009,
    kAlerting = 1010,
    kSendDtmf = 1011,
};

class LoginTask : public DuRezoviz::CQvTaskEx {
public:
    LoginTask(const std::string& account, const std::string& password, const std::string& display)
        : CQvTaskEx(kLogin), m_account(account), m_password(password), m_display(display) {}
    std::string m_account;
    std::string m_password;  // never logged
    std::string m_display;
};

class LogoutTask : public DuRezoviz::CQvTaskEx {
public:
    LogoutTask() : CQvTaskEx(kLogout) {}
};

class UserStatusChangedTask : public DuRezoviz::CQvTaskEx {
public:
    UserStatusChangedTask(int32_t oldStatus, int32_t newStatus, int32_t reason, int32_t extra,
                          const std::string& serviceNumber, const std::string& reasonText = "")
        : CQvTaskEx(kUserStatusChanged), m_oldStatus(oldStatus), m_newStatus(newStatus),
          m_reason(reason), m_extra(extra), m_serviceNumber(serviceNumber), m_reasonText(reasonText) {}
    // Needed beside the new status: VoiceLineSession::OnUserStatus takes only logging out followed
    // by offline as the end of a requested logout.
    int32_t m_oldStatus;
    int32_t m_newStatus;
    int32_t m_reason;
    int32_t m_extra;  // carried, not acted on
    std::string m_serviceNumber;
    std::string m_reasonText;  // the reason in the SDK log's words ("" when none)
};

class CalloutTask : public DuRezoviz::CQvTaskEx {
public:
    CalloutTask(const std::string& caller, const std::string& callee, double price, double money)
        : CQvTaskEx(kCallout), m_caller(caller), m_callee(callee), m_price(price), m_money(money) {}
    std::string m_caller;
    std::string m_callee;
    // Price of one minute. With money it sets the call's length limit: 1.0 at 0.3 gives 3.33, cut
    // to 3 plus the minute begun, so 4 minutes, capped at kMaxCallMinutes.
    double m_price;
    double m_money;
};

class CallConnectedTask : public DuRezoviz::CQvTaskEx {
public:
    explicit CallConnectedTask(uint32_t callId) : CQvTaskEx(kCallConnected), m_callId(callId) {}
    uint32_t m_callId;
};

class CallInTask : public DuRezoviz::CQvTaskEx {
public:
    CallInTask(uint32_t callId, const std::string& farNumber)
        : CQvTaskEx(kCallIn), m_callId(callId), m_farNumber(farNumber) {}
    // Needed even when the line is taken, since OnCallIn refuses the call by this id.
    uint32_t m_callId;
    std::string m_farNumber;
};

class CallInAcceptTask : public DuRezoviz::CQvTaskEx {
public:
    CallInAcceptTask(const std::string& caller, double price, double money)
        : CQvTaskEx(kCallInAccept), m_caller(caller), m_price(price), m_money(money) {}
    // Must equal the ringing call's peer number, or OnCallInAccept ignores the answer.
    std::string m_caller;
    double m_price;
    double m_money;
};

class CallOffTask : public DuRezoviz::CQvTaskEx {
public:
    explicit CallOffTask(const std::string& number) : CQvTaskEx(kCallOff), m_number(number) {}
    std::string m_number;
};

class CallOverTask : public DuRezoviz::CQvTaskEx {
public:
    explicit CallOverTask(uint32_t callId) : CQvTaskEx(kCallOver), m_callId(callId) {}
    // FinishCall resets the current id to 0, so a late notice for a finished call no longer
    // matches.
    uint32_t m_callId;
};

class AlertingTask : public DuRezoviz::CQvTaskEx {
public:
    explicit AlertingTask(uint32_t callId) : CQvTaskEx(kAlerting), m_callId(callId) {}
    uint32_t m_callId;
};

class SendDtmfTask : public DuRezoviz::CQvTaskEx {
public:
    SendDtmfTask(const std::string& sessionId, const std::string& number)
        : CQvTaskEx(kSendDtmf), m_sessionId(sessionId), m_number(number) {}
    std::string m_sessionId;
    // Refused whole when too long, otherwise queued and sent one digit per 200 ms.
    std::string m_number;
};

// Run by the module thread when it is terminated: stops the timers and ends.
class ExitTask : public DuRezoviz::CQvTask {
public:
    int Execute() override;
};

}  // namespace ns_rcstask
