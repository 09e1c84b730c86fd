// CNginxCommModule: account login over HTTP (module thread only).
#include <rapidjson/document.h>

#include "config/DCConfig.h"
#include "durezoviz/Logger.h"
#include "durezoviz/Util.h"
#include "nginxcomm/HttpParamMaker.h"
#include "nginxcomm/JsonFields.h"
#include "nginxcomm/LogMask.h"
#include "nginxcomm/NginxCommModule.h"

using namespace DuRezoviz;
using namespace ns_nctask;
using nginxcomm_json::IntMember;
using nginxcomm_json::Member;
using nginxcomm_json::StringMember;

namespace {
using LoginDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonAllocator>;
}

void CNginxCommModule::LoginHttp() {
    std::string url = Singleton<CDCConfig>::Instance()->m_loginUrl;

    CHttpParamMaker maker;
    maker.AddParam("callid", m_callid);
    maker.AddParam("callsecret", m_callsecret);
    std::string body = maker.GetParamString();

    std::string answer;
    int rc = m_httpClient.Post(url, body, answer);
    // The call id is logged; the call secret never is.
    CQvLogger::Info("[CNginxCommModule] " + m_callid + "登录" + url + "的Post返回值" + std::to_string(rc));
    if (rc != 0) return;  // the timer brings the next attempt

    {
        LoginDocument doc(&m_jsonAllocator);
        // Iterative parsing: nesting depth costs heap, not stack.
        doc.Parse<rapidjson::kParseIterativeFlag>(answer.c_str(), answer.size());
        if (doc.HasParseError()) {
            CQvLogger::Error("[CNginxCommModule] 解析登录Nginx返回json串失败, 返回json串为 : \r\n" +
                             MaskSecrets(answer, m_callsecret));
        } else {
            const JsonValue& root = doc;
            std::string status;
            if (StringMember(root, "status", &status)) {
                if (status == "success") {
                    ParseLoginSuccess(root);
                } else if (status == "error") {
                    ParseLoginError(root);
                }
            } else {
                CQvLogger::Error("[CNginxCommModule] 登录响应json串无status");
            }
        }
    }  // the document lets go of the pool before it is cleared
    m_jsonAllocator.Clear();
}

void CNginxCommModule::ParseLoginSuccess(const JsonValue& doc) {
    const auto* data = Member(doc, "data");
    if (!data || !data->IsObject()) {
        CQvLogger::Error("[CNginxCommModule] 登录成功响应json串无data");
        return;
    }
    LoginSuccessTask task;
    struct Field {
        const char* name;
        std::string* out;
    } fields[] = {
        {"company_id", &task.m_companyId}, {"id6d", &task.m_id6d}, {"ims", &task.m_ims},
        {"pwd", &task.m_pwd},              {"display", &task.m_display},
    };
    for (const Field& f : fields) {
        if (!StringMember(*data, f.name, f.out)) {
            // An account with a hole in it would log in half-way: count it as a failed
            // attempt and let the timer try again.
            CQvLogger::Error(std::string("[CNginxCommModule] 登录成功响应json串data无字符串字段 ") + f.name);
            return;
        }
    }
    task.m_uuid = GenerateUUID();
    OnLoginSuccess(&task);
}

void CNginxCommModule::ParseLoginError(const JsonValue& doc) {
    int32_t code = -1;
    IntMember(doc, "code", &code);
    std::string msg;
    StringMember(doc, "msg", &msg);
    CQvLogger::Info("[CNginxCommModule] 登录响应失败, code = " + std::to_string(code) + " msg = " + msg);
    LoginErrorTask task;
    OnLoginError(&task);
}
