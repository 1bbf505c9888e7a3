#include "core/auth/auth_records.hpp"

#include <set>

namespace tl::core {
namespace {

using nlohmann::json;

// The JSON library keeps the last of repeated keys; a record must refuse a
// repeated field instead, so the parse remembers every key seen twice.
struct Parsed {
  json value;
  std::set<std::string> repeated;
};

Result<Parsed> parse(std::string_view text) {
  Parsed p;
  std::vector<std::set<std::string>> open;
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end: if (!open.empty()) open.pop_back(); break;
      case json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (!open.empty() && !open.back().insert(k).second) p.repeated.insert(k);
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    p.value = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return p;
}

// Reads the fields of one record from the object or array form.
class Fields {
 public:
  Fields(const json& v, std::initializer_list<const char*> names, const std::set<std::string>& repeated)
      : v_(v), names_(names) {
    if (v.is_object()) {
      ok_ = true;
      for (const char* n : names_) if (repeated.count(n) != 0) ok_ = false;
    } else if (v.is_array()) {
      ok_ = v.size() == names_.size();
    }
  }
  bool ok() const { return ok_; }
  // The field's JSON value or nullptr when the key is missing.
  const json* get(size_t i) const {
    if (v_.is_array()) return &v_[i];
    auto it = v_.find(names_[i]);
    return it == v_.end() ? nullptr : &*it;
  }

 private:
  const json& v_;
  std::vector<const char*> names_;
  bool ok_ = false;
};

bool read_text(const json* f, std::string& out) {
  if (f == nullptr || !f->is_string()) return false;
  out = f->get<std::string>();
  return true;
}

bool read_optional_text(const json* f, std::optional<std::string>& out) {
  if (f == nullptr || f->is_null()) return true;
  if (!f->is_string()) return false;
  out = f->get<std::string>();
  return true;
}

bool read_tenant(const json& v, const std::set<std::string>& repeated, UserTenant& out) {
  Fields f(v, {"id", "name"}, repeated);
  return f.ok() && read_text(f.get(0), out.id) && read_text(f.get(1), out.name);
}

std::optional<AuthApiResponse::Token> as_token(const Parsed& p) {
  Fields f(p.value, {"access_token"}, p.repeated);
  AuthApiResponse::Token t;
  if (!f.ok() || !read_text(f.get(0), t.access_token)) return std::nullopt;
  return t;
}

std::optional<AuthApiResponse::TenantSelection> as_tenant_selection(const Parsed& p) {
  Fields f(p.value, {"session_token", "user_tenants", "requires_tenant_selection"}, p.repeated);
  AuthApiResponse::TenantSelection s;
  if (!f.ok() || !read_text(f.get(0), s.session_token)) return std::nullopt;
  const json* tenants = f.get(1);
  if (tenants == nullptr || !tenants->is_array()) return std::nullopt;
  for (const auto& t : *tenants) {
    UserTenant u;
    if (!read_tenant(t, p.repeated, u)) return std::nullopt;
    s.user_tenants.push_back(std::move(u));
  }
  const json* flag = f.get(2);
  if (flag == nullptr || !flag->is_boolean()) return std::nullopt;
  s.requires_tenant_selection = flag->get<bool>();
  return s;
}

std::optional<AuthApiResponse::Error> as_error(const Parsed& p) {
  Fields f(p.value, {"error"}, p.repeated);
  AuthApiResponse::Error e;
  if (!f.ok() || !read_text(f.get(0), e.error)) return std::nullopt;
  return e;
}

}  // namespace

Result<AuthResponse> AuthResponse::deserialize_from_str(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::unexpected(p.error());
  Fields f(p->value, {"access_token", "token_type", "expires_in", "refresh_token"}, p->repeated);
  AuthResponse r;
  if (!f.ok() || !read_text(f.get(0), r.access_token) || !read_optional_text(f.get(1), r.token_type) ||
      !read_optional_text(f.get(3), r.refresh_token))
    return fail("invalid type, expected struct AuthResponse");
  if (const json* e = f.get(2); e != nullptr && !e->is_null()) {
    if (!e->is_number_unsigned()) return fail("invalid value, expected u64");
    r.expires_in = e->get<std::uint64_t>();
  }
  return r;
}

Result<AuthApiResponse> AuthApiResponse::deserialize(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::unexpected(p.error());
  if (auto t = as_token(*p)) return AuthApiResponse{std::move(*t)};
  if (auto s = as_tenant_selection(*p)) return AuthApiResponse{std::move(*s)};
  if (auto e = as_error(*p)) return AuthApiResponse{std::move(*e)};
  return AuthApiResponse{Other{std::move(p->value)}};
}

}  // namespace tl::core
