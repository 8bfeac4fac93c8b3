#pragma once
// The filters of the file dialogs: a name and a list of extensions, each matched as "*.{extension}"
// in any letter case. An extension may hold a glob's character class of digits ("[0-9][0-9]o").
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace kestrivon::desktop {

/** The GTK pattern of an extension in any letter case ("obs" → "*.[oO][bB][sS]"); "*" matches every name. */
std::string case_insensitive_pattern(const std::string& extension);

/** A new (floating) GTK file filter with the given name and one pattern per extension. */
GtkFileFilter* make_file_filter(const std::string& name, const std::vector<std::string>& extensions);

}  // namespace kestrivon::desktop
