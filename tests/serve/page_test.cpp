/*
 * Checks the text of UiPage by searching for literal substrings, without parsing it as HTML.
 * Element ids and view names must occur exactly once, and the script must contain its error guard.
 */
#include <gtest/gtest.h>

#include <string>

#include "serve/page.h"

namespace pellix {
namespace {

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(UiPage, CarriesEachRegionOnceAndOneGuardedScript) {
  for (const char* id : {"app", "main", "topbar", "top-logo", "top-event", "event-home", "event-name", "top-back",
                         "support-open", "update-banner", "update-banner-text", "update-download", "update-later",
                         "steps-row", "steps", "more-btn", "more-badge", "more-menu", "review-count", "back-row",
                         "back", "jobbar", "job-label", "job-count", "job-meter", "rider-screen", "lightbox",
                         "drop-overlay", "drop-target", "toasts", "name-dialog", "where-dialog", "read-dialog",
                         "support-dialog", "hotspot-dialog", "pin-dialog"}) {
    // The closing quote is part of the search, so "back" does not also match "back-row".
    EXPECT_EQ(count(UiPage, std::string("id=\"") + id + "\""), 1u) << id;
  }
  for (const char* view : {"home", "import", "numbers", "photos", "gallery", "review", "cleanup", "export",
                           "settings"}) {
    EXPECT_EQ(count(UiPage, std::string("data-view=\"") + view + "\""), 1u) << view;
  }
  EXPECT_EQ(count(UiPage, "__PELLIX_TOKEN__"), 1u);
  EXPECT_EQ(count(UiPage, "<script>"), 2u);
  EXPECT_NE(UiPage.find("\"use strict\";\ntry {"), std::string_view::npos);
  EXPECT_NE(UiPage.find("pellixLog(\"top-level \""), std::string_view::npos);
  // No double opening brace may be left anywhere in the page, scripts and styles included.
  EXPECT_EQ(UiPage.find("{{"), std::string_view::npos);
}

}  // namespace
}  // namespace pellix
