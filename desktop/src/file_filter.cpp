/*
 * Builds GTK file filters from lists of extensions. Each extension becomes a glob that matches
 * every letter case, so one filter accepts both upper- and lower-case file names.
 */
#include <kestrivon/desktop/file_filter.hpp>

namespace kestrivon::desktop {

std::string case_insensitive_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = static_cast<char>(g_ascii_tolower(c)), upper = static_cast<char>(g_ascii_toupper(c));
    if (lower == upper) {
      pattern += c;
    } else {
      // Each letter becomes a bracket pair, so "Png" gives "*.[pP][nN][gG]". Digits and symbols
      // have equal lower and upper forms and stay as they are.
      pattern += std::string("[") + lower + upper + "]";
    }
  }
  return pattern;
}

GtkFileFilter* make_file_filter(const std::string& name, const std::vector<std::string>& extensions) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name.c_str());
  for (const std::string& extension : extensions) gtk_file_filter_add_pattern(filter, case_insensitive_pattern(extension).c_str());
  return filter;
}

}  // namespace kestrivon::desktop
