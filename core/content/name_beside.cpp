/*
 * Inserts a parenthesised remark before the extension of a path's last segment, or at the end of
 * that segment when it has no extension.
 */
#include "core/content/name_beside.h"

namespace kelvo {

std::string name_beside(std::string_view path, std::string_view remark) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  const std::string tag = " (" + std::string(remark) + ")";
  // A dot at name_start is a leading dot (".bashrc"), and one before name_start lies in a folder
  // ("a.d/file"). Both cases append the tag.
  if (dot == std::string_view::npos || dot <= name_start) return std::string(path) + tag;
  return std::string(path.substr(0, dot)) + tag + std::string(path.substr(dot));
}

}  // namespace kelvo
