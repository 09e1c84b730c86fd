#include "caas/sip/SipEngine.h"

#include <linphone/core.h>
#include <linphone/factory.h>
#include <linphone/logging.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "caas/caas.h"

namespace caas {

namespace {

// How often the core is iterated. liblinphone reads its SIP sockets and runs its timers
// only inside the iteration, so an answer waits for the next one: right after a request
// or an event (a registration's challenge and answer, a call being set up) the core is
// iterated often; with calls up a little less; idle, seldom.
const auto kTickBusy = std::chrono::milliseconds(5);
const auto kBusyWindow = std::chrono::seconds(2);
const auto kTickCall = std::chrono::milliseconds(20);
const auto kTickIdle = std::chrono::milliseconds(50);
// At shut-down: how long the core is given to put the un-REGISTER and BYEs on the wire.
const auto kShutdownFlush = std::chrono::milliseconds(300);

// liblinphone's own log lines (errors only) go to the SDK log. The logging service is
// process-wide; the SDK log outlives every engine.
std::atomic<SdkLog*> g_sdkLog{nullptr};

void onLinphoneLog(LinphoneLoggingService*, const char* domain, LinphoneLogLevel level, const char* message) {
    SdkLog* log = g_sdkLog.load();
    if (!log || !message || level < LinphoneLogLevelError) return;
    // Calls use files, never a sound card: the core's complaint that it found none is no news.
    if (std::strstr(message, "suitable soundcard")) return;
    log->Error("liblinphone " + SdkLog::Printable(domain ? domain : "") + ": " + SdkLog::Printable(message, 400));
}

void installLogHandler(SdkLog& log) {
    static std::once_flag once;
    g_sdkLog.store(&log);
    std::call_once(once, [] {
        LinphoneLoggingService* svc = linphone_logging_service_get();
        linphone_logging_service_set_log_level(svc, LinphoneLogLevelError);
        LinphoneLoggingServiceCbs* cbs = linphone_factory_create_logging_service_cbs(linphone_factory_get());
        linphone_logging_service_cbs_set_log_message_written(cbs, onLinphoneLog);
        linphone_logging_service_add_callbacks(svc, cbs);
        linphone_logging_service_cbs_unref(cbs);
    });
}

SipEngine* engineOf(LinphoneCore* core) { return static_cast<SipEngine*>(linphone_core_get_user_data(core)); }

void onAccountRegistration(LinphoneCore* core, LinphoneAccount* account, LinphoneRegistrationState state,
                           const char*) {
    if (SipEngine* e = engineOf(core)) e->OnRegistration(account, state);
}

void onCallState(LinphoneCore* core, LinphoneCall* call, LinphoneCallState state, const char*) {
    if (SipEngine* e = engineOf(core)) e->OnCallState(call, state);
}

uint32_t callIdOf(LinphoneCall* call) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(linphone_call_get_user_data(call)));
}

int causeOf(LinphoneCall* call) {
    switch (linphone_call_get_reason(call)) {
    case LinphoneReasonNone: return CAAS_CAUSE_NORMAL;
    case LinphoneReasonBusy: return CAAS_CAUSE_BUSY;
    case LinphoneReasonDeclined:
    case LinphoneReasonDoNotDisturb: return CAAS_CAUSE_REJECTED;
    case LinphoneReasonNotAnswered:
    case LinphoneReasonNoResponse: return CAAS_CAUSE_NO_ANSWER;
    case LinphoneReasonNotFound:
    case LinphoneReasonAddressIncomplete: return CAAS_CAUSE_BAD_NUMBER;
    case LinphoneReasonIOError: return CAAS_CAUSE_NET_LOST;
    default: return CAAS_CAUSE_OTHER;
    }
}

// The status reason of a failed registration, from the registrar's answer.
int reasonOf(LinphoneAccount* account) {
    const LinphoneErrorInfo* info = linphone_account_get_error_info(account);
    int code = info ? linphone_error_info_get_protocol_code(info) : 0;
    LinphoneReason reason = info ? linphone_error_info_get_reason(info) : LinphoneReasonNone;
    if (code == 401 || code == 403 || code == 407 || reason == LinphoneReasonForbidden ||
        reason == LinphoneReasonUnauthorized)
        return CAAS_REASON_REFUSED;
    if (code == 0 || code == 408 || code == 503 || reason == LinphoneReasonIOError || reason == LinphoneReasonNoResponse)
        return CAAS_REASON_UNREACHABLE;
    return CAAS_REASON_PROTOCOL;
}

std::string registrarAnswer(LinphoneAccount* account) {
    const LinphoneErrorInfo* info = linphone_account_get_error_info(account);
    if (!info) return "no answer";
    int code = linphone_error_info_get_protocol_code(info);
    const char* phrase = linphone_error_info_get_phrase(info);
    if (code == 0) return "no answer (" + SdkLog::Printable(phrase ? phrase : "") + ")";
    return std::to_string(code) + " " + SdkLog::Printable(phrase ? phrase : "");
}

// A number that goes into a SIP URI as its user part as it is: letters, digits and
// "+-_.*". Anything else (';', '@', ':', '?', blanks...) could change where the call goes.
bool isDialable(const std::string& number) {
    if (number.empty() || number.size() > 64) return false;
    for (char ch : number)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && std::string("+-_.*").find(ch) == std::string::npos)
            return false;
    return true;
}

}  // namespace

SipEngine::SipEngine(const HwConfig& config, IEngineEvents& events, SdkLog& log)
    : EngineBase(config, events, log) {}

SipEngine::~SipEngine() { Stop(); }

bool SipEngine::Start(std::string& error) {
    if (m_thread.joinable()) return true;
    // The core is created on its own thread (liblinphone wants one thread for a core's
    // whole life); Start waits for the outcome.
    auto created = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = created->get_future();
    bool started = StartThread(
        [this, created] {
            std::string why;
            bool ok = CreateCore(why);
            created->set_value(ok ? std::string() : (why.empty() ? "cannot create the SIP core" : why));
            if (ok) Run();
        },
        error);
    if (!started) return false;
    error = outcome.get();
    if (!error.empty()) {
        m_thread.join();  // the thread ends by itself; Stop then has nothing to do
        return false;
    }
    return true;
}

// ---- The core thread -----------------------------------------------------------------

bool SipEngine::CreateCore(std::string& error) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    installLogHandler(m_log);
    // The core keeps a few files (call history and the like): in a private folder that
    // goes away with the engine, never in the user's home.
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string pattern = (tmp / "dc-sip-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        error = "cannot create a folder for the SIP core under " + tmp.string();
        return false;
    }
    m_dataDir = buf.data();

    LinphoneFactory* factory = linphone_factory_get();
    std::string dir = m_dataDir + "/";  // the core appends file names to it as they are
    linphone_factory_set_data_dir(factory, dir.c_str());
    linphone_factory_set_config_dir(factory, dir.c_str());
    linphone_factory_set_download_dir(factory, dir.c_str());

    // Settings that have no call of their own; nothing is read from or written to a file.
    std::string ini =
        "[sip]\n"
        "bind_address=" + m_config.sipBind + "\n"
        "use_ipv6=0\n"
        "ping_with_options=0\n"
        "register_only_when_network_is_up=0\n"
        "auto_net_state_mon=0\n"
        "guess_hostname=0\n"
        "inc_timeout=120\n"
        "[rtp]\n"
        "bind_address=" + m_config.sipBind + "\n"
        "[video]\n"
        "enabled=0\ncapture=0\ndisplay=0\nautomatically_initiate=0\nautomatically_accept=0\n"
        "[sound]\n"
        "echocancellation=0\n"
        "[misc]\n"
        "version_check_url_root=\n"
        "[storage]\n"
        "uri=" + (std::filesystem::path(m_dataDir) / "core.db").string() + "\n";
    LinphoneConfig* config = linphone_factory_create_config_from_string(factory, ini.c_str());
    if (!config) {
        error = "cannot build the SIP core's settings";
        return false;
    }
    m_core = linphone_factory_create_core_with_config_3(factory, config, nullptr);
    linphone_config_unref(config);
    if (!m_core) {
        error = "cannot create the SIP core";
        return false;
    }
    linphone_core_set_user_data(m_core, this);
    LinphoneCoreCbs* cbs = linphone_factory_create_core_cbs(factory);
    linphone_core_cbs_set_account_registration_state_changed(cbs, onAccountRegistration);
    linphone_core_cbs_set_call_state_changed(cbs, onCallState);
    linphone_core_add_callbacks(m_core, cbs);
    linphone_core_cbs_unref(cbs);

    // No sound card: audio from a file (silence when none) and to a file only.
    linphone_core_set_use_files(m_core, TRUE);
    std::error_code fileError;
    if (!m_config.playFile.empty() && !std::filesystem::is_regular_file(m_config.playFile, fileError)) {
        m_log.Error("play_file " + SdkLog::Printable(m_config.playFile) + " cannot be read: calls send silence");
        m_config.playFile.clear();
    }
    linphone_core_set_play_file(m_core, m_config.playFile.empty() ? nullptr : m_config.playFile.c_str());
    if (!m_config.recordDir.empty() && !std::filesystem::is_directory(m_config.recordDir, fileError) &&
        !std::filesystem::create_directories(m_config.recordDir, fileError)) {
        m_log.Error("record_dir " + SdkLog::Printable(m_config.recordDir) + " cannot be made (" +
                    fileError.message() + "): calls are not recorded");
        m_config.recordDir.clear();
    }
    linphone_core_set_ring(m_core, nullptr);
    linphone_core_set_ringback(m_core, nullptr);

    LinphoneTransports* transports = linphone_factory_create_transports(factory);
    int port = m_config.sipPort == 0 ? LC_SIP_TRANSPORT_RANDOM : m_config.sipPort;
    linphone_transports_set_udp_port(transports, m_config.sipTransport == "udp" ? port : LC_SIP_TRANSPORT_DISABLED);
    linphone_transports_set_tcp_port(transports, m_config.sipTransport == "tcp" ? port : LC_SIP_TRANSPORT_DISABLED);
    linphone_transports_set_tls_port(transports, LC_SIP_TRANSPORT_DISABLED);
    linphone_transports_set_dtls_port(transports, LC_SIP_TRANSPORT_DISABLED);
    int transportsSet = linphone_core_set_transports(m_core, transports);
    linphone_transports_unref(transports);
    if (transportsSet != 0) {
        error = "cannot open the SIP port " + std::to_string(m_config.sipPort) + " on " + m_config.sipBind;
        DestroyCore();
        return false;
    }
    if (m_config.rtpPortMin > 0)
        linphone_core_set_audio_port_range(m_core, m_config.rtpPortMin, m_config.rtpPortMax);
    else
        linphone_core_set_audio_port(m_core, -1);

    if (linphone_core_start(m_core) != 0) {
        error = "the SIP core does not start";
        DestroyCore();
        return false;
    }
    // No GRUU: the contact stays the plain address and port the registrar stores, which
    // every proxy can route in-dialog requests to.
    linphone_core_remove_supported_tag(m_core, "gruu");
    // The DTMF mode only holds when set on a started core.
    linphone_core_set_use_rfc2833_for_dtmf(m_core, m_config.dtmfInfo ? FALSE : TRUE);
    linphone_core_set_use_info_for_dtmf(m_core, m_config.dtmfInfo ? TRUE : FALSE);
    m_log.Info("SIP core started on " + m_config.sipBind + " (" + m_config.sipTransport + "), DTMF " +
               (m_config.dtmfInfo ? "as SIP INFO" : "as RFC 2833 events"));
    return true;
}

void SipEngine::DestroyCore() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    if (m_core) {
        for (auto& kv : m_sipCalls) {
            linphone_call_set_user_data(kv.second, nullptr);
            linphone_call_unref(kv.second);
        }
        m_sipCalls.clear();
        if (m_account) linphone_account_unref(m_account);
        m_account = nullptr;
        linphone_core_set_user_data(m_core, nullptr);
        linphone_core_stop(m_core);
        linphone_core_unref(m_core);
        m_core = nullptr;
    }
    if (!m_dataDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dataDir, ec);
        m_dataDir.clear();
    }
}

void SipEngine::Run() {
    for (;;) {
        std::deque<Request> work;
        {
            DuRezoviz::MutexUniqueLock lock(m_queueMutex);
            auto tick = Clock::now() < m_busyUntil ? kTickBusy : m_sipCalls.empty() ? kTickIdle : kTickCall;
            m_queueCv.wait_for(lock.native(), tick, [this]() REQUIRES(m_queueMutex) { return !m_queue.empty(); });
            work.swap(m_queue);
        }
        for (Request& r : work) {
            if (r.kind == Request::Stop) {
                // Leave politely, best effort: BYE for every call and an un-REGISTER put on
                // the wire, no waiting for the answers.
                linphone_core_terminate_all_calls(m_core);
                if (m_account && (m_reg == Reg::Online || m_reg == Reg::Registering)) SetRegisterEnabled(false);
                auto until = Clock::now() + kShutdownFlush;
                while (Clock::now() < until) {
                    linphone_core_iterate(m_core);
                    std::this_thread::sleep_for(kTickCall);
                }
                DestroyCore();
                m_log.Info("engine stopped");
                return;
            }
            m_busyUntil = Clock::now() + kBusyWindow;
            Dispatch(r);
        }
        linphone_core_iterate(m_core);
        CheckTimers();
    }
}

// record_dir/call-<local date and time>-<call id>.wav: call IDs start again with every
// run, the time keeps an earlier run's recordings from being overwritten.
std::string SipEngine::RecordFile(uint32_t id) const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string name = "call-" + std::string(stamp) + "-" + std::to_string(id) + ".wav";
    return (std::filesystem::path(m_config.recordDir) / name).string();
}

// The parameters of a call placed (call null) or answered, with its recording file.
LinphoneCallParams* SipEngine::CallParams(LinphoneCall* call, uint32_t id) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    LinphoneCallParams* params = linphone_core_create_call_params(m_core, call);
    if (!m_config.recordDir.empty()) linphone_call_params_set_record_file(params, RecordFile(id).c_str());
    return params;
}

std::string SipEngine::Uri(const std::string& user) const { return "sip:" + user + "@" + m_config.sipDomain; }

void SipEngine::DoLogin(const std::string& account, const std::string& password) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    m_log.Info("login requested for account " + SdkLog::Printable(account) + " (password not logged)");
    bool same = account == m_user && password == m_password;
    if (same && m_reg == Reg::Online) {
        ReportStatus(CAAS_STATUS_ONLINE, CAAS_REASON_OK);  // already online: say so again
        return;
    }
    if (same && m_reg == Reg::Registering) return;  // the outcome of the running attempt follows
    if (same && m_reg == Reg::Lost) {
        linphone_account_refresh_register(m_account);  // now rather than at the next retry
        return;
    }
    if (m_reg == Reg::Unregistering) FinishLogout();  // the logout ends (4 -> 0) before the new login
    if (m_reg == Reg::Online || m_reg == Reg::Lost) {
        // Another account: the calls of the old one end, and it leaves the registrar.
        DropCalls(CAAS_CAUSE_OFFLINE);
        SetRegisterEnabled(false);
    }
    RemoveAccount();
    m_user = account;
    m_password = password;
    if (!AddAccount()) {
        LoginFailed(CAAS_REASON_PROTOCOL, "the account address cannot be built");
        return;
    }
    m_log.Info("registering " + SdkLog::Printable(Uri(account)) + " at " + m_config.sipRegistrarHost + ":" +
               std::to_string(m_config.sipRegistrarPort));
    m_reg = Reg::Registering;
    ArmDeadline(m_config.registerTimeoutMs);
}

bool SipEngine::AddAccount() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    LinphoneFactory* factory = linphone_factory_get();
    LinphoneAddress* identity = linphone_factory_create_address(factory, Uri(m_user).c_str());
    if (!identity) return false;
    LinphoneAccountParams* params = linphone_core_create_account_params(m_core);
    linphone_account_params_set_identity_address(params, identity);
    linphone_address_unref(identity);
    std::string server = "sip:" + m_config.sipRegistrarHost + ":" + std::to_string(m_config.sipRegistrarPort) +
                         ";transport=" + m_config.sipTransport;
    linphone_account_params_set_server_addr(params, server.c_str());
    linphone_account_params_set_outbound_proxy_enabled(params, TRUE);
    linphone_account_params_set_expires(params, m_config.registerExpiresS);
    linphone_account_params_set_register_enabled(params, TRUE);
    // The password answers the registrar's digest challenge; it is never sent or stored
    // in the clear.
    LinphoneAuthInfo* auth = linphone_factory_create_auth_info_2(factory, m_user.c_str(), nullptr, m_password.c_str(),
                                                                 nullptr, nullptr, m_config.sipDomain.c_str(), nullptr);
    linphone_core_add_auth_info(m_core, auth);
    linphone_auth_info_unref(auth);
    m_account = linphone_core_create_account(m_core, params);
    linphone_account_params_unref(params);
    if (!m_account) return false;
    if (linphone_core_add_account(m_core, m_account) != 0) {
        linphone_account_unref(m_account);
        m_account = nullptr;
        return false;
    }
    linphone_core_set_default_account(m_core, m_account);
    return true;
}

void SipEngine::SetRegisterEnabled(bool enabled) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    if (!m_account) return;
    LinphoneAccountParams* params = linphone_account_params_clone(linphone_account_get_params(m_account));
    linphone_account_params_set_register_enabled(params, enabled ? TRUE : FALSE);
    linphone_account_set_params(m_account, params);
    linphone_account_params_unref(params);
}

// Forgets the account without un-registering (that, where wanted, was done before).
void SipEngine::RemoveAccount() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    if (!m_account) return;
    LinphoneAccount* gone = m_account;
    m_account = nullptr;  // its late registration events are ignored from here on
    linphone_core_remove_account(m_core, gone);
    linphone_account_unref(gone);
    linphone_core_clear_all_auth_info(m_core);
}

void SipEngine::LoginFailed(int reason, const std::string& why) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    m_log.Error("login failed: " + why);
    if (m_account) SetRegisterEnabled(false);
    RemoveAccount();
    m_reg = Reg::Idle;
    DisarmDeadline();
    ReportStatus(CAAS_STATUS_OFFLINE, reason);
}

void SipEngine::DoLogout() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    m_log.Info("logout requested");
    m_user.clear();
    m_password.clear();
    if (m_muted && m_reg == Reg::Idle) return;  // shutting down and not registered: nothing to end
    if (m_reg == Reg::Unregistering) return;   // already on its way out
    ReportStatus(CAAS_STATUS_LOGGING_OUT, CAAS_REASON_OK);
    DropCalls(CAAS_CAUSE_OFFLINE);
    if (m_reg == Reg::Online) {
        SetRegisterEnabled(false);
        m_reg = Reg::Unregistering;
        ArmDeadline(m_config.unregisterTimeoutMs);
        return;
    }
    FinishLogout();
}

void SipEngine::FinishLogout() {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    RemoveAccount();
    m_reg = Reg::Idle;
    DisarmDeadline();
    ReportStatus(CAAS_STATUS_OFFLINE, CAAS_REASON_OK);
}

void SipEngine::OnRegistration(LinphoneAccount* account, int state) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    if (!account || account != m_account) return;  // an account already let go of
    m_busyUntil = Clock::now() + kBusyWindow;
    switch (state) {
    case LinphoneRegistrationOk:
        if (m_reg == Reg::Registering || m_reg == Reg::Lost) {
            m_log.Info("registered");
            m_reg = Reg::Online;
            DisarmDeadline();
            ReportStatus(CAAS_STATUS_ONLINE, CAAS_REASON_OK);
        }
        break;
    case LinphoneRegistrationFailed: {
        int reason = reasonOf(account);
        std::string answer = registrarAnswer(account);
        if (m_reg == Reg::Registering) {
            LoginFailed(reason, "the registrar answered " + answer);
        } else if (m_reg == Reg::Online) {
            m_log.Error("registration refresh failed: " + answer);
            ReportStatus(CAAS_STATUS_NET_LOST, CAAS_REASON_CONNECTION_LOST);
            DropCalls(CAAS_CAUSE_NET_LOST);
            m_reg = Reg::Lost;
            ArmDeadline(m_config.reconnectIntervalMs);
        } else if (m_reg == Reg::Lost) {
            if (reason == CAAS_REASON_REFUSED) {
                LoginFailed(reason, "re-registration refused: " + answer);
            } else {
                m_log.Error("re-registration failed (" + answer + "); next attempt in " +
                            std::to_string(m_config.reconnectIntervalMs) + " ms");
                ArmDeadline(m_config.reconnectIntervalMs);
            }
        } else if (m_reg == Reg::Unregistering) {
            FinishLogout();
        }
        break;
    }
    case LinphoneRegistrationCleared:
        if (m_reg == Reg::Unregistering) {
            m_log.Info("unregistered");
            FinishLogout();
        }
        break;
    default: break;
    }
}

void SipEngine::CheckTimers() {
    if (!DeadlineDue()) return;
    switch (m_reg) {
    case Reg::Registering:
        LoginFailed(CAAS_REASON_UNREACHABLE, "no answer from the registrar within " +
                                                 std::to_string(m_config.registerTimeoutMs) + " ms");
        break;
    case Reg::Unregistering:
        m_log.Error("the registrar did not confirm the logout in time");
        FinishLogout();
        break;
    case Reg::Lost:
        m_log.Info("registering again");
        linphone_account_refresh_register(m_account);
        ArmDeadline(m_config.reconnectIntervalMs);
        break;
    default: break;
    }
}

// ---- Calls ---------------------------------------------------------------------------

LinphoneCall* SipEngine::FindCall(uint32_t id) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    auto it = m_sipCalls.find(id);
    return it == m_sipCalls.end() ? nullptr : it->second;
}

void SipEngine::DoCall(uint32_t id) {
    CallRec c;
    if (!GetCall(id, c)) return;  // hung up before it was placed
    const std::string& number = c.number;
    if (!isDialable(number)) {
        m_log.Error("call " + std::to_string(id) + " not placed: bad number \"" + SdkLog::Printable(number) + "\"");
        EndCall(id, CAAS_CAUSE_BAD_NUMBER);
        return;
    }
    if (m_reg != Reg::Online) {
        m_log.Error("call " + std::to_string(id) + " to " + number + " not placed: not online");
        EndCall(id, CAAS_CAUSE_OFFLINE);
        return;
    }
    LinphoneAddress* to = linphone_factory_create_address(linphone_factory_get(), Uri(number).c_str());
    if (!to) {
        m_log.Error("call " + std::to_string(id) + " not placed: no SIP address for \"" + number + "\"");
        EndCall(id, CAAS_CAUSE_BAD_NUMBER);
        return;
    }
    LinphoneCallParams* params = CallParams(nullptr, id);
    m_log.Info("call " + std::to_string(id) + " to " + number);
    LinphoneCall* call = linphone_core_invite_address_with_params(m_core, to, params);
    linphone_call_params_unref(params);
    linphone_address_unref(to);
    if (!call) {
        m_log.Error("call " + std::to_string(id) + " to " + number + " not placed: the SIP core refused it");
        EndCall(id, CAAS_CAUSE_OTHER);
        return;
    }
    LinphoneCallState state = linphone_call_get_state(call);
    if (state == LinphoneCallStateError || state == LinphoneCallStateEnd || state == LinphoneCallStateReleased) {
        // Over before it could be tracked: its end went by unnoticed.
        m_log.Error("call " + std::to_string(id) + " to " + number + " failed at once");
        EndCall(id, causeOf(call));
        return;
    }
    linphone_call_ref(call);
    linphone_call_set_user_data(call, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    m_sipCalls[id] = call;
    ReportCall(id, CAAS_CALL_STATE_CALLING, CAAS_CAUSE_NONE);
}

void SipEngine::DoAccept(uint32_t id) {
    if (!MarkAccepted(id)) return;
    LinphoneCall* call = FindCall(id);
    if (!call) return;
    m_log.Info("call " + std::to_string(id) + " answered");
    LinphoneCallParams* params = CallParams(call, id);
    linphone_call_accept_with_params(call, params);
    linphone_call_params_unref(params);
}

void SipEngine::DoTerm(uint32_t id) {
    CallRec c;
    if (!GetCall(id, c)) return;
    m_log.Info("call " + std::to_string(id) + " hung up here");
    // Reported first: the core may announce the end of the call from inside the hang-up.
    const int cause = TermCause(c);
    EndCall(id, cause);
    if (LinphoneCall* call = FindCall(id)) {
        if (cause == CAAS_CAUSE_REJECTED)
            linphone_call_decline(call, LinphoneReasonDeclined);
        else
            linphone_call_terminate(call);
    }
}

void SipEngine::DoDtmf(uint32_t id, char digit) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    LinphoneCall* call = FindCall(id);
    if (!call) return;
    if (linphone_call_send_dtmf(call, digit) != 0)
        m_log.Error("call " + std::to_string(id) + ": DTMF " + std::string(1, digit) + " not sent");
}

void SipEngine::OnCallState(LinphoneCall* call, int state) {
    DC_ASSERT_ON_THREAD(m_engineThread.IsCurrent());
    m_busyUntil = Clock::now() + kBusyWindow;
    uint32_t id = callIdOf(call);
    switch (state) {
    case LinphoneCallStateIncomingReceived: {
        if (id != 0) break;
        const LinphoneAddress* from = linphone_call_get_remote_address(call);
        const char* user = from ? linphone_address_get_username(from) : nullptr;
        std::string number = user ? user : "";
        if (m_reg != Reg::Online) {
            linphone_call_decline(call, LinphoneReasonTemporarilyUnavailable);
            return;
        }
        id = AddIncomingCall(std::string(), number);
        if (id == 0) {
            m_log.Error("incoming call from " + SdkLog::Printable(number) + " declined: too many calls");
            linphone_call_decline(call, LinphoneReasonBusy);
            return;
        }
        linphone_call_ref(call);
        linphone_call_set_user_data(call, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
        m_sipCalls[id] = call;
        m_log.Info("call " + std::to_string(id) + " from " + SdkLog::Printable(number));
        ReportCall(id, CAAS_CALL_STATE_INCOMING, CAAS_CAUSE_NONE);
        break;
    }
    case LinphoneCallStateOutgoingRinging:
    case LinphoneCallStateOutgoingEarlyMedia:
        if (id != 0 && MoveCall(id, CAAS_CALL_STATE_ALERTING,
                                [](const CallRec& c) { return c.state == CAAS_CALL_STATE_CALLING; }))
            ReportCall(id, CAAS_CALL_STATE_ALERTING, CAAS_CAUSE_NONE);
        break;
    case LinphoneCallStateConnected:
        if (id == 0 || !MoveCall(id, CAAS_CALL_STATE_CONNECTED,
                                 [](const CallRec& c) { return c.state != CAAS_CALL_STATE_CONNECTED; }))
            break;
        m_log.Info("call " + std::to_string(id) + " connected");
        ReportCall(id, CAAS_CALL_STATE_CONNECTED, CAAS_CAUSE_NONE);
        break;
    case LinphoneCallStateStreamsRunning:
        // Recording can start once the audio runs (again after a re-INVITE: a no-op then).
        if (id != 0 && !m_config.recordDir.empty()) linphone_call_start_recording(call);
        break;
    case LinphoneCallStateError:
    case LinphoneCallStateEnd:
        if (id == 0) break;
        {
            CallRec c;
            if (!GetCall(id, c)) break;  // ended here, and reported then
        }
        m_log.Info("call " + std::to_string(id) + " ended by the far end or the network");
        EndCall(id, causeOf(call));
        break;
    case LinphoneCallStateReleased:
        if (id == 0) break;
        linphone_call_set_user_data(call, nullptr);
        if (m_sipCalls.erase(id) != 0) linphone_call_unref(call);
        break;
    default: break;
    }
}

// Its end was reported before (DropCalls): the hang-up may announce an end of its own,
// which then finds the call gone.
void SipEngine::HangUpDropped(uint32_t id) {
    if (LinphoneCall* call = FindCall(id)) linphone_call_terminate(call);
}

}  // namespace caas
