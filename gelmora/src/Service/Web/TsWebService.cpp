/*
 * Builds the request bodies for the client web service's endpoints (startup, login, verification
 * code, rule list, speed end, logout, heartbeat and area/ISP list) and posts them through
 * TsHttpHelper. The form builders join caller arguments with values from TsSystemInformation and
 * TsParams into URL-encoded strings. rulesBody instead builds ordered JSON from the uid, the user
 * identity, the saved last acceleration record and the selected net node. Login answers are fed to
 * TsParams::updateWithLoginReturnObject, so the stored parameters change as a side effect of
 * logging in. startup is the one call that picks a host: it sets each domain as the used domain in
 * turn before posting.
 */
#include "gelmora/Service/Web/TsWebService.h"

#include "Tovra/Base/TQAPIConfig.h"
#include "gelmora/Core/Localization.h"
#include "gelmora/General/Helper/TsSystemInformation.h"
#include "gelmora/Service/Params/TsParams.h"
#include "gelmora/Service/Params/TsParamsDirectory.h"
#include "gelmora/Service/Tools/LOG.h"
#include "gelmora/Service/Tools/TsStringHelper.h"
#include "gelmora/Service/Web/TsWebEscape.h"
#include "gelmora/Shared/Tessaryn.h"

namespace {

using nlohmann::json;
using TsWebEscape::urlEscape;

// These are paths only; startup picks the host by setting the used domain before each POST.
constexpr const char* kStartupPath = "/q5client/parameters/startup";
constexpr const char* kLoginPath = "/q5client/user/login";
constexpr const char* kVerifyPath = "/q5client/phone/verify-code";
constexpr const char* kRulesPath = "/q5client/rule/list";
constexpr const char* kSpeedEndPath = "/q5client/speed/end";
constexpr const char* kLogoutPath = "/q5client/user/logout";
constexpr const char* kHeartbeatPath = "/q5client/user/heartbeat";
constexpr const char* kAreaIspPath = "/q5client/rule/area-isp-list";

// Builds the machine tail shared by both login forms. It starts with '&', so it must follow
// another field. Each variable value is URL-escaped, while system_plat and system are fixed.
std::string machineFields() {
  return "&mac=" + urlEscape(TsSystemInformation::macAddress()) +
         "&client_version=" + urlEscape(TsSystemInformation::clientVersion()) +
         "&system_plat=pc&system=macOs&os_version=" + urlEscape(TsSystemInformation::osVersion()) +
         "&clint_ip=" + urlEscape(TsSystemInformation::localIPAddress());
}

// Has no leading '&', so callers put it first or after their own separator.
std::string uidField() { return "uid=" + std::to_string(TsParams::getUid()); }

// Reads "code" whether it is sent as an integer or as a string. A missing code, another type
// (including 107.0) or a non-numeric string gives 0. stoll parses a numeric prefix, so "107" and
// "107x" both give 107, while "x" gives 0.
std::int64_t codeOf(const json& answer) {
  auto it = answer.find("code");
  if (it == answer.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Returns "info" only when it is a string; anything else gives an empty string.
std::string infoOf(const json& answer) {
  auto it = answer.find("info");
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The record of the last acceleration, as the rule store saved it under the package key.
std::optional<json> lastAccelerationRecord() {
  // Without a package id there is no key to look the record up under.
  auto key = TsParams::getPacketId();
  if (!key) {
    LOG::console("没有套餐编号，不读取上次加速的出入口信息");
    return std::nullopt;
  }
  // The record may be stored as text or as bytes; bytes are taken verbatim as the text.
  auto store = TsParamsDirectory::store();
  std::optional<std::string> text = store->textValue(*key);
  if (!text) {
    if (auto bytes = store->bytesValue(*key)) text = std::string(bytes->begin(), bytes->end());
  }
  std::optional<json> record = text ? Tessaryn::jsonDecode(*text) : std::nullopt;
  // A record that decodes to anything but an object is dropped, so callers can call find on the
  // result.
  if (record && !record->is_object()) record.reset();
  LOG::console("上次加速的出入口信息: " + (record ? record->dump() : std::string("(null)")));
  return record;
}

// Returns the "areaId" of the node stored as JSON text under "selectedNetNode", keeping whatever
// JSON type it has. Empty text, a non-object or a missing or null areaId gives none.
std::optional<json> selectedAreaId() {
  auto text = TsParamsDirectory::store()->textValue("selectedNetNode");
  if (!text || text->empty()) return std::nullopt;
  auto node = Tessaryn::jsonDecode(*text);
  if (!node || !node->is_object()) return std::nullopt;
  auto it = node->find("areaId");
  if (it == node->end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

// Unlike the other forms, this one carries no uid or machine fields.
std::string TsWebService::startupForm() {
  return "platform=OSX&client_version=" + urlEscape(TsSystemInformation::clientVersion()) +
         "&language=zh-CN";
}

// Shared by password login and code login; login passes the user's password in as smsCode.
std::string TsWebService::loginForm(const std::string& phone, const std::string& countryCode,
                                    const std::string& smsCode) {
  return "phone=" + urlEscape(phone) + "&country_code=" + countryCode +
         "&sms_code=" + urlEscape(smsCode) + machineFields() + "&sms_code_type=MACOS_LOGIN";
}

// The token uses TsStringHelper::urlEncode, not the urlEscape used by the other fields.
std::string TsWebService::autoLoginForm(const std::string& token) {
  return "token=" + TsStringHelper::urlEncode(token) + machineFields();
}

std::string TsWebService::verifyForm(const std::string& phone, const std::string& countryCode) {
  return "phone=" + urlEscape(phone) + "&type=MACOS_LOGIN&country_code=" + countryCode;
}

std::string TsWebService::rulesBody() {
  // Field order matters to the service; every field with a value is sent.
  nlohmann::ordered_json body;
  // The uid is sent as a JSON string, not as a number.
  body["uid"] = std::to_string(TsParams::getUid());
  // The "mac" field takes the user identity from TQAPIConfig, not the MAC address.
  body["mac"] = TQAPIConfig::sharedInstance().userIdentify();
  if (auto record = lastAccelerationRecord()) {
    // Only "entrances" and "exits" are copied from the saved record, keeping their JSON type.
    // Absent or null values are left out.
    for (const char* key : {"entrances", "exits"}) {
      auto it = record->find(key);
      if (it != record->end() && !it->is_null()) body[key] = *it;
    }
  }
  if (auto area = selectedAreaId()) body["area_id"] = *area;
  // Pretty-printed with two-space indent and non-ASCII kept as is. Invalid UTF-8 is replaced
  // instead of making dump throw.
  return body.dump(2, ' ', false, json::error_handler_t::replace);
}

// Tries each domain in order until one answers. On success the used domain stays the host that
// answered and error is cleared. If every host fails, the used domain is the last one tried and
// error holds its failure. An empty list returns none and leaves error untouched.
TsWebService::Answer TsWebService::startup(TQError* error) {
  const auto hosts = TsParams::getDomainList();
  for (const auto& host : hosts) {
    TsParams::setUseddomain(host);
    TQError e;
    if (auto answer = TsHttpHelper::POST(kStartupPath, startupForm(), &e)) {
      if (error) *error = TQError{};
      return answer;
    }
    if (error) *error = e;
  }
  return std::nullopt;
}

// A transport failure returns early with error as the POST left it. Code 107 is only logged with
// its info. Any other answer, including other nonzero codes, updates the stored parameters.
TsWebService::Answer TsWebService::login(const UserModel& user, TQError* error) {
  auto answer = TsHttpHelper::POST(
      kLoginPath,
      loginForm(user.username().value_or(""), user.countryCode(), user.password().value_or("")),
      error);
  if (!answer) return answer;
  LOG::console("登录成功，更新相关参数");
  if (codeOf(*answer) == 107) {
    LOG::console("登录返回值 107 " + infoOf(*answer));
  } else {
    TsParams::updateWithLoginReturnObject(*answer);
  }
  return answer;
}

TsWebService::Answer TsWebService::autoLogin(const std::string& token, TQError* error) {
  auto answer = TsHttpHelper::POST(kLoginPath, autoLoginForm(token), error);
  if (!answer) return answer;
  if (codeOf(*answer) == 107) {
    LOG::console("登录返回值 107 " + infoOf(*answer));
  } else {
    LOG::console("登录成功，更新相关参数");
    TsParams::updateWithLoginReturnObject(*answer);
  }
  return answer;
}

TsWebService::Answer TsWebService::loginWithVerification(const std::string& phone,
                                                         const std::string& countrycode,
                                                         const std::string& verification,
                                                         TQError* error) {
  // Unlike login and autoLogin, this updates the stored parameters on every answer, without
  // checking the code.
  auto answer = TsHttpHelper::POST(kLoginPath, loginForm(phone, countrycode, verification), error);
  if (!answer) return answer;
  LOG::console("登录成功，更新相关参数");
  TsParams::updateWithLoginReturnObject(*answer);
  return answer;
}

// The answer is only logged; nothing is returned to the caller.
void TsWebService::GetVerificatiuon(const UserModel& user) {
  TQError error;
  auto answer = TsHttpHelper::POST(
      kVerifyPath, verifyForm(user.username().value_or(""), user.countryCode()), &error);
  LOG::console(answer ? "验证码发送成功" : "验证码发发送失败");
}

// Returns true only when the POST answers with a code other than 107. For 107, error gets the
// server's info, localized, plus a retry hint. For a transport failure, error gets the POST's
// error.
bool TsWebService::Verification(const std::string& phone, const std::string& countrycode,
                                TQError* error) {
  TQError e;
  auto answer = TsHttpHelper::POST(kVerifyPath, verifyForm(phone, countrycode), &e);
  if (answer && codeOf(*answer) == 107) {
    if (error) {
      *error = TQError{"", 0, gelmora::localizedString(infoOf(*answer)),
                       gelmora::localizedString("再来一次吧~")};
    }
    return false;
  }
  if (!answer) {
    if (error) *error = e;
    LOG::console("验证码发发送失败");
    return false;
  }
  LOG::console("验证码发送成功");
  return true;
}

TsWebService::Answer TsWebService::getRules(TQError* error, const std::atomic<bool>* cancel) {
  // cancel is passed through so the caller can abort the request.
  return TsHttpHelper::POST_JSON(kRulesPath, rulesBody(), error, cancel);
}

TsWebService::Answer TsWebService::stopSpeed(TQError* error) {
  // Identifies the call by uid, the escaped MAC address and the stored flow id.
  return TsHttpHelper::POST(kSpeedEndPath,
                            uidField() + "&mac=" + urlEscape(TsSystemInformation::macAddress()) +
                                "&flow_id=" + TsParams::getFlowId(),
                            error);
}

TsWebService::Answer TsWebService::logout(TQError* error) {
  return TsHttpHelper::POST(
      kLogoutPath,
      uidField() + "&mac=" + urlEscape(TsSystemInformation::macAddress()) + "&system=macOs", error);
}

TsWebService::Answer TsWebService::heartBeat(TQError* error) {
  return TsHttpHelper::POST(
      kHeartbeatPath,
      uidField() + "&mac=" + urlEscape(TsSystemInformation::macAddress()) + "&language=zh-CN",
      error);
}

TsWebService::Answer TsWebService::getAreaispDownloadAddress(TQError* error,
                                                             const std::atomic<bool>* cancel) {
  // Posts a fixed body; cancel is passed through so the caller can abort.
  return TsHttpHelper::POST(kAreaIspPath, "<NULL>", error, cancel);
}

void TsWebService::AsynGetAreaispDownloadAddress() {
  // The non-waiting form of the call above. It uses a fresh helper given this object's
  // taskProtocol_.
  TsHttpHelper helper;
  helper.setTaskProtocol(taskProtocol_);
  helper.ASYN_POST(kAreaIspPath, "<NULL>");
}

std::string TsWebService::RuquestWebPostfix() {
  std::string fields =
      "system_name=MAC-OS&os_version=" + urlEscape(TsSystemInformation::osVersion()) +
      "&client_version=" + urlEscape(TsSystemInformation::clientVersion()) + "&system_plat=pc&" +
      uidField() + "&mac=" + urlEscape(TsSystemInformation::macAddress()) +
      "&language=zh-CN&wx_installed=0";
  // Builds the field list first, then escapes it as a whole so it travels as the single logincode
  // query value.
  return "?logincode=" + urlEscape(fields);
}
