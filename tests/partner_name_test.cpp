#include "pairling/partner_name.h"

#include <gtest/gtest.h>

#include <string_view>

TEST(PartnerName, TellsArchivesAndPartners) {
  struct row {
    std::string_view name;
    bool archive;
    bool partner;
  };
  const row rows[] = {
      {"a.szs", true, false},   {"a_d.szs", true, true},     {".szs", true, false},
      {"_d.szs", true, true},   {"a.SZS", false, false},     {"a.Szs", false, false},
      {"a_D.szs", true, false}, {"szs", false, false},       {"", false, false},
      {"d.szs", true, false},   {"a.szs.txt", false, false}, {"a_d.szs ", false, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(is_archive_name(r.name), r.archive) << r.name;
    EXPECT_EQ(is_partner_name(r.name), r.partner) << r.name;
  }
}

TEST(PartnerName, KeepsTheWholeStem) {
  struct row {
    std::string_view archive;
    std::string_view partner;
  };
  const row rows[] = {
      {"a.szs", "a_d.szs"},         {".szs", "_d.szs"},
      {"a.b.szs", "a.b_d.szs"},     {"track 1 (final).szs", "track 1 (final)_d.szs"},
      {"x.szs.szs", "x.szs_d.szs"},
  };
  for (const row& r : rows) EXPECT_EQ(partner_name_of(r.archive), r.partner) << r.archive;
}
