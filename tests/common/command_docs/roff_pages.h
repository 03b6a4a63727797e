// Manual pages as groff, man and lexgrog read them, for the tests of the pages the library and the
// programs write. Each check writes the page into a scratch file and runs the real tool on it.
//
//   EXPECT_EQ(groff_warnings(page), "");
//   EXPECT_THAT(rendered(page), HasSubstr("kelvo trash restore [OPTIONS] keys..."));
#pragma once

#include <string>

namespace kelvo::testing {

// rendered is the page as a terminal shows it (groff -man -Tutf8), 250 columns wide so that no line
// of an entry is folded, with plain characters (no bold or underline).
std::string rendered(const std::string& page);

// groff_warnings is what `groff -man -ww -z` says about the page: nothing when it is clean.
std::string groff_warnings(const std::string& page);

// man_warnings is what `man --warnings -E UTF-8 -l -Tutf8 -Z` says about it, the check lintian
// makes of a package's pages.
std::string man_warnings(const std::string& page);

// whatis is the entry lexgrog reads from the page's NAME section ("kelvo - summary"), as mandb
// and lintian read it; empty when it reads none.
std::string whatis(const std::string& page);

}  // namespace kelvo::testing
