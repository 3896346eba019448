/*
 * Exercises the field checks used when reading JSON documents. throwContextError joins a context
 * with a message, and requireExactKeys, requireNonEmptyString and requireNumberField refuse bad
 * input with std::invalid_argument worded as "context: ...". The enum name functions map each
 * named value to its text, while values outside an enum are refused with std::logic_error instead.
 * A field absent from requireNumberField's object surfaces as the library's out_of_range. Each
 * test compares exact messages, so rewording a message in the checks means updating the
 * expectations here.
 */
#include "graph/json_checks.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "graph/dimension_graph.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using nlohmann::json;
using test_support::outcomeOf;
using test_support::thrownMessage;

TEST(ThrowContextError, JoinsContextAndMessage) {
  EXPECT_EQ(
      thrownMessage<std::invalid_argument>([] { throwContextError("views", "must not be empty"); }),
      "views: must not be empty");
}

// One object to check and the message it must raise; an empty expected string means the object
// passes.
struct ExactKeysCase {
  const char* name;
  json value;
  std::string expected;  // empty: accepted
};

TEST(RequireExactKeys, ReportsFirstFaultInCheckOrder) {
  // Checks run in a fixed order: shape first, then missing keys in the order the required list
  // gives them (b before a), then unknown keys in bytewise order, so 'Zed' (0x5A) comes before
  // 'alpha' (0x61).
  const ExactKeysCase cases[] = {
      {"array", json::array({1}), "root: expected an object"},
      {"string", json("units"), "root: expected an object"},
      {"missing in list order", json::object({{"c", 1}}), "root: missing required field 'b'"},
      {"unknown in bytewise order", json{{"b", 1}, {"a", 1}, {"zeta", 1}, {"alpha", 1}},
       "root: unknown field 'alpha'"},
      {"upper case sorts first", json{{"b", 1}, {"a", 1}, {"Zed", 1}, {"alpha", 1}},
       "root: unknown field 'Zed'"},
      {"case differs: missing before unknown", json{{"Units", 1}, {"a", 1}},
       "root: missing required field 'b'"},
      {"exact set", json{{"b", 1}, {"a", 1}}, ""},
      {"optional present", json{{"b", 1}, {"a", 1}, {"opt", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both b and a are required; opt is allowed but may be absent, as the last two cases show.
    const auto check = [&] { requireExactKeys(c.value, {"b", "a"}, {"b", "a", "opt"}, "root"); };
    if (c.expected.empty()) {
      EXPECT_NO_THROW(check());
    } else {
      EXPECT_EQ(thrownMessage<std::invalid_argument>(check), c.expected);
    }
  }
}

TEST(RequireNonEmptyString, ChecksTypeAndEmptiness) {
  // Only the empty string is refused as empty; a single space passes and is returned as it is.
  const json object{{"s", ""}, {"blank", " "}, {"n", 3}};
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { requireNonEmptyString(object, "s", "v"); }),
            "v: field 's' must not be empty");
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { requireNonEmptyString(object, "n", "v"); }),
            "v: field 'n' must be a string");
  // An absent field, and a non-object input, give the same "must be a string" message as a wrong
  // type.
  EXPECT_EQ(
      thrownMessage<std::invalid_argument>([&] { requireNonEmptyString(object, "absent", "v"); }),
      "v: field 'absent' must be a string");
  EXPECT_EQ(
      thrownMessage<std::invalid_argument>([&] { requireNonEmptyString(json::array(), "s", "v"); }),
      "v: field 's' must be a string");
  EXPECT_EQ(requireNonEmptyString(object, "blank", "v"), " ");
}

TEST(RequireNumberField, AcceptsEveryNumberKindAndRefusesOthers) {
  const auto maxUnsigned = std::numeric_limits<std::uint64_t>::max();
  // The largest uint64 is held as the library's unsigned kind; it converts to the nearest double,
  // 2^64.
  const json object{{"i", 3},   {"f", 3.0},  {"neg", -7},   {"u", maxUnsigned},
                    {"s", "3"}, {"b", true}, {"z", nullptr}};
  EXPECT_EQ(requireNumberField(object, "i", "c"), 3.0);
  EXPECT_EQ(requireNumberField(object, "f", "c"), 3.0);
  EXPECT_EQ(requireNumberField(object, "neg", "c"), -7.0);
  EXPECT_EQ(requireNumberField(object, "u", "c"), static_cast<double>(maxUnsigned));
  // Strings, booleans and null are refused even where they could be read as numbers.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { requireNumberField(object, "s", "c"); }),
            "c: field 's' must be a number");
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { requireNumberField(object, "b", "c"); }),
            "c: field 'b' must be a number");
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { requireNumberField(object, "z", "c"); }),
            "c: field 'z' must be a number");
  // JSON text cannot carry non-finite numbers; build them in code.
  const json nonFinite{{"inf", std::numeric_limits<double>::infinity()},
                       {"nan", std::numeric_limits<double>::quiet_NaN()}};
  // Infinity and NaN are numbers to the library, so they get their own "must be finite" refusal.
  EXPECT_EQ(
      thrownMessage<std::invalid_argument>([&] { requireNumberField(nonFinite, "inf", "c"); }),
      "c: field 'inf' must be finite");
  EXPECT_EQ(
      thrownMessage<std::invalid_argument>([&] { requireNumberField(nonFinite, "nan", "c"); }),
      "c: field 'nan' must be finite");
  // An absent field gets no context wording here; the library's own out_of_range escapes instead.
  EXPECT_THROW(requireNumberField(object, "absent", "c"), json::out_of_range);
}

TEST(EnumNames, NameEveryValueAndRefuseOthers) {
  EXPECT_EQ(partClassName(PartClass::revolve), "revolve");
  EXPECT_EQ(viewTypeName(ViewType::section), "section");
  EXPECT_EQ(entityTypeName(EntityType::arc), "arc");
  EXPECT_EQ(constraintTypeName(ConstraintType::symmetric), "symmetric");
  EXPECT_EQ(constraintTypeName(ConstraintType::coincident), "coincident");
  // A logic error, not invalid_argument: a bad-input error would be answered
  // as the client's fault.
  EXPECT_EQ(outcomeOf([] { partClassName(static_cast<PartClass>(2)); }),
            "logic_error: Unknown PartClass value");
  EXPECT_EQ(outcomeOf([] { viewTypeName(static_cast<ViewType>(4)); }),
            "logic_error: Unknown ViewType value");
  EXPECT_EQ(outcomeOf([] { entityTypeName(static_cast<EntityType>(3)); }),
            "logic_error: Unknown EntityType value");
  EXPECT_EQ(outcomeOf([] { constraintTypeName(static_cast<ConstraintType>(8)); }),
            "logic_error: Unknown ConstraintType value");
  // Fixes the geometry variant at three alternatives with ArcGeometry second, so a change to its
  // layout breaks this build instead of passing unnoticed.
  static_assert(std::variant_size_v<EntityGeometry> == 3);
  static_assert(std::is_same_v<std::variant_alternative_t<1, EntityGeometry>, ArcGeometry>);
}

}  // namespace
}  // namespace ravo
