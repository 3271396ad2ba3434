// JSON form of the discovery message.
#include "discovery/message.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace zl::discovery {

namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Peers escape these three so a message can be embedded in HTML; they only ever occur inside
// strings of the encoded text, so replacing them there keeps the JSON equivalent.
std::string escapeHtmlChars(const std::string& in) {
  // The reserve covers the case where nothing needs escaping. Each escaped character grows from 1
  // byte to 6, so "<b>" (3 bytes) becomes 13.
  std::string out;
  out.reserve(in.size());
  // The loop works byte by byte. The three characters are ASCII and every byte of a multi-byte
  // UTF-8 sequence is 0x80 or above, so those bytes never match and pass through unchanged.
  for (char c : in) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds the error that every reader returns for a key of the wrong type. For example,
// "port":"23000" gives "json: cannot unmarshal into field port of type int64".
Error typeError(std::string_view key, std::string_view want) {
  return Error(ErrorKind::kOther,
               Sprintf("json: cannot unmarshal into field %s of type %s", key, want));
}

// A missing or null key leaves `out` untouched, so the caller's default (an empty string)
// survives. Only a present value of another type is an error.
Result<void> readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(typeError(key, "string"));
  out = it->get<std::string>();
  return {};
}

Result<void> readInt(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The parser stores numbers without a sign as unsigned, so these are checked against INT64_MAX
  // first. 9223372036854775807 passes, while 18446744073709551615 fails.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return fail(typeError(key, "int64"));
    out = static_cast<std::int64_t>(v);
    return {};
  }
  // An integer that reaches this point is negative. A float such as 1.5 is not an integer and
  // fails here.
  if (!it->is_number_integer()) return fail(typeError(key, "int64"));
  out = it->get<std::int64_t>();
  return {};
}

Result<void> readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(typeError(key, "bool"));
  out = it->get<bool>();
  return {};
}

// Keeps the first `limit` entries; the rest are checked like them and dropped.
Result<void> readList(const json& obj, const char* key, std::vector<std::string>& out,
                      std::size_t limit) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(typeError(key, "[]string"));
  // Every element is type-checked, even those past `limit`. A bad entry in position 401 therefore
  // rejects the whole message; the limit only bounds how many entries are kept.
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(typeError(key, "string"));
    if (out.size() < limit) out.push_back(v.get<std::string>());
  }
  return {};
}

Result<json> parseObject(std::string_view bytes) {
  // Inputs are bounded by the datagram and request-body limits; the parser is iterative, so
  // deep nesting costs memory in proportion to the input and no stack.
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error yields a discarded value. Arrays, scalars and null parse
  // successfully but are rejected here, because the readers look keys up in an object.
  if (doc.is_discarded() || !doc.is_object()) {
    return fail(ErrorKind::kOther, "invalid discovery message");
  }
  return doc;
}

}  // namespace

std::string EncodeMulticastMessage(const MulticastMessage& m) {
  // ordered_json keeps keys in insertion order, so the output order is the order of these lines.
  // Alias and fingerprint are always written; every other key is written only when it is not at
  // its default.
  ordered_json j = ordered_json::object();
  j["alias"] = m.Alias;
  if (!m.Version.empty()) j["version"] = m.Version;
  if (!m.DeviceModel.empty()) j["deviceModel"] = m.DeviceModel;
  if (!m.DeviceType.empty()) j["deviceType"] = m.DeviceType;
  j["fingerprint"] = m.Fingerprint;
  if (m.Port != 0) j["port"] = m.Port;
  if (!m.Protocol.empty()) j["protocol"] = m.Protocol;
  if (m.Download) j["download"] = true;
  if (m.Announce) j["announce"] = true;
  if (!m.Type.empty()) j["type"] = m.Type;
  if (!m.LocalCode.empty()) j["localCode"] = m.LocalCode;
  if (!m.Addresses.empty()) j["addresses"] = m.Addresses;
  if (m.TotalFiles != 0) j["totalFiles"] = m.TotalFiles;
  if (m.TotalSize != 0) j["totalSize"] = m.TotalSize;
  // An indent of -1 gives compact text, and ensure_ascii false keeps non-ASCII bytes as they are.
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, and the escaping then
  // runs over the whole text.
  return escapeHtmlChars(j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

Result<MulticastMessage> DecodeMulticastMessage(std::string_view bytes) {
  auto doc = parseObject(bytes);
  if (!doc) return fail(doc.error());
  MulticastMessage m;
  const json& o = *doc;
  // Every reader runs, left to right, while the braced list is built and before any result is
  // checked. The loop then returns the first failure in list order.
  for (auto r :
       {readText(o, "alias", m.Alias), readText(o, "version", m.Version),
        readText(o, "deviceModel", m.DeviceModel), readText(o, "deviceType", m.DeviceType),
        readText(o, "fingerprint", m.Fingerprint), readInt(o, "port", m.Port),
        readText(o, "protocol", m.Protocol), readBool(o, "download", m.Download),
        readBool(o, "announce", m.Announce), readText(o, "type", m.Type),
        readText(o, "localCode", m.LocalCode), readList(o, "addresses", m.Addresses, kMaxAddresses),
        readInt(o, "totalFiles", m.TotalFiles), readInt(o, "totalSize", m.TotalSize)}) {
    if (!r) return fail(r.error());
  }
  return m;
}

Result<InfoRecord> DecodeInfoRecord(std::string_view bytes) {
  auto doc = parseObject(bytes);
  if (!doc) return fail(doc.error());
  InfoRecord r;
  const json& o = *doc;
  // Keys other than these four are ignored, even when their values have the wrong type.
  for (auto s : {readText(o, "alias", r.Alias), readText(o, "fingerprint", r.Fingerprint),
                 readText(o, "localCode", r.LocalCode), readInt(o, "port", r.Port)}) {
    if (!s) return fail(s.error());
  }
  return r;
}

}  // namespace zl::discovery
