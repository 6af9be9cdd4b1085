// Conversions between host values and native values, all on the host thread. Argument errors
// throw synchronously with the Node-API status name as `code`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <napi.h>

#include "operations.hpp"

namespace vantrel::smb_addon {

// `where` names the argument in messages, e.g. "listDirectory.share".
std::string to_string_arg(const Napi::Value& v, const std::string& where);
double to_number_arg(const Napi::Value& v, const std::string& where);
// Node-API's unsigned 32-bit conversion: fractions are cut, negatives wrap.
uint32_t to_uint32_arg(const Napi::Value& v, const std::string& where);

ConnectArgs to_connect_args(const Napi::Value& v);

Napi::Value share_records_to_js(Napi::Env env, const std::vector<ShareRecord>& shares);
Napi::Object entry_record_to_js(Napi::Env env, const EntryRecord& e);
Napi::Value entry_records_to_js(Napi::Env env, const std::vector<EntryRecord>& entries);
// Hands the read's allocation to the host without a copy where Node-API allows it.
Napi::Value read_result_to_js(Napi::Env env, ReadResult result);

}  // namespace vantrel::smb_addon
