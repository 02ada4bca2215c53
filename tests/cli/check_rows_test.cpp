// The check's reading of every property row, whatever rows the table
// holds: for a row of bits, set bits must be set and cleared ones clear;
// for a row of levels, no bit above the level may be set; a property the
// object does not have reads as 0. The rows come from the table, so a row
// added later is held to the same reading without a test of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/cli.h"
#include "properties/properties.h"

using namespace hdrmend;


namespace {

// The header of an object of the row's first machine.
header_image header_for(const property_row& row) {
  header_image h;
  h.raw[ei_class] = elfclass64;
  h.e_machine = row.machine->machines[0];
  h.e_type = et_dyn;
  return h;
}

bool holds(std::size_t row, std::optional<std::uint32_t> value, property_change change) {
  header_image h = header_for(property_rows[row]);
  object_record record{"obj", h, {}};
  record.properties[row] = value;
  edit_request request;
  request.properties[row] = change;
  return check_holds(record, request);
}

TEST(CheckRows, EveryRowIsReadByItsKind) {
  for (std::size_t row = 0; row < property_count; ++row) {
    SCOPED_TRACE(property_rows[row].label);
    if (property_rows[row].kind == property_kind::bits) {
      EXPECT_TRUE(holds(row, 0x3, {0x1, 0}));
      EXPECT_TRUE(holds(row, 0x3, {0x3, 0x4}));
      EXPECT_FALSE(holds(row, 0x2, {0x1, 0}));
      EXPECT_FALSE(holds(row, 0x3, {0, 0x2}));
      EXPECT_TRUE(holds(row, std::nullopt, {0, 0x2}));
      EXPECT_FALSE(holds(row, std::nullopt, {0x1, 0}));
    } else {
      // A level L is set = L and every bit below it, clear = every other.
      const property_change up_to_second{0x3, ~0x3u};
      EXPECT_TRUE(holds(row, 0x1, up_to_second));
      EXPECT_TRUE(holds(row, 0x3, up_to_second));
      EXPECT_TRUE(holds(row, 0x2, up_to_second));
      EXPECT_TRUE(holds(row, 0x0, up_to_second));
      EXPECT_FALSE(holds(row, 0x7, up_to_second));
      EXPECT_FALSE(holds(row, 0x80000000u, up_to_second));
      EXPECT_TRUE(holds(row, std::nullopt, up_to_second));
    }
  }
}

// A row applies to objects of its machines only; another machine's
// object is not asked about it.
TEST(CheckRows, ARowAsksOnlyObjectsOfItsMachines) {
  for (std::size_t row = 0; row < property_count; ++row) {
    SCOPED_TRACE(property_rows[row].label);
    header_image h = header_for(property_rows[row]);
    h.e_machine = 0x7777;  // no row's machine
    object_record record{"obj", h, {}};
    edit_request request;
    request.properties[row] = {0x1, 0};
    EXPECT_TRUE(check_holds(record, request));
  }
}

// The header fields: --output-* must equal, --input-* selects.
TEST(CheckRows, HeaderFields) {
  header_image h = header_for(property_rows[0]);
  h.raw[ei_osabi] = 3;
  object_record record{"obj", h, {}};
  edit_request request;
  request.header.fields[field_osabi].written = 3;
  EXPECT_TRUE(check_holds(record, request));
  request.header.fields[field_osabi].written = 0;
  EXPECT_FALSE(check_holds(record, request));
  request.header.fields[field_osabi].wanted = 3;
  EXPECT_TRUE(check_selects(h, request.header));
  request.header.fields[field_osabi].wanted = 9;
  EXPECT_FALSE(check_selects(h, request.header));
}

}  // namespace
