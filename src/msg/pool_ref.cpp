/*
 * Sorts a reference text into remote, path or name, and turns a path or a name into a local file
 * path. Only a name uses the pool directory; a path comes back unchanged, and a remote reference
 * parses but fails when resolved.
 */
#include "msg/pool_ref.h"

#include "json/utf8.h"

namespace qrl {

std::string default_pool_dir(std::string_view home) {
  return join_path(join_path(home, ".quorlane"), "pools");
}

std::string join_path(std::string_view base, std::string_view component) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

Result<PoolRef> PoolRef::parse(std::string_view text) {
  if (!is_valid_utf8(text)) return make_error(ErrorKind::Usage, "pool_ref is not valid UTF-8");
  // Tested before the plain "/" because "://" contains one and would be taken for a path.
  if (text.find("://") != std::string_view::npos) return remote(std::string(text));
  if (text.find('/') != std::string_view::npos) return path(std::string(text));
  return name(std::string(text));
}

Result<std::string> PoolRef::resolve_local_path(std::string_view pool_dir) const {
  switch (kind_) {
    case Kind::Remote:
      return make_error(ErrorKind::Usage, "remote pool refs are not supported in v0");
    case Kind::Path:
      return std::string(text_);
    case Kind::Name:
      break;
  }
  if (text_.find('/') != std::string::npos) {
    return make_error(ErrorKind::Usage, "pool name must not contain path separators");
  }
  std::string file_name = text_;
  // The suffix is added only once, so "a" and "a.quorlane" both give "a.quorlane".
  if (!std::string_view(file_name).ends_with(kPoolSuffix)) file_name.append(kPoolSuffix);
  return join_path(pool_dir, file_name);
}

}  // namespace qrl
