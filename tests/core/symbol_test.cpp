// Looking up a function of an image by its demangled name, as the source names it: with or
// without its parameter list, never by a prefix of its name, never an object, and nothing where
// overloads make the name ambiguous.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/elf.h"
#include "elf_writer.h"

namespace sim {
namespace {

const ElfImage& image() {
  static const auto bytes = test::with_symbols(
      test::make_elf({{0x08000000, 0x08000000, test::words({0x20000400, 0x08000009, 0xE7FE, 0, 0, 0, 0, 0})}}),
      {
          {"_ZN12_GLOBAL__N_14waitEP6Handlemm", 0x08000011},  // (anonymous namespace)::wait(Handle*, ...)
          {"_ZN12_GLOBAL__N_18wait_forEv", 0x08000021},       // (anonymous namespace)::wait_for()
          {"_Z5primei", 0x08000031},                          // prime(int)
          {"_Z5primed", 0x08000041},                          // prime(double)
          {"_ZNK3sim5Clock3nowEv", 0x08000051},               // sim::Clock::now() const
          {"HAL_Delay", 0x08000061},                          // a C function
          {"_Zbroken", 0x08000071},                           // not a valid mangled name
          {"_ZN3sim7counterE", 0x20000000, 4, STT_OBJECT},    // sim::counter, an object
      });
  static const ElfImage elf = ElfImage::parse(bytes);
  return elf;
}

struct Lookup {
  const char* name;
  std::optional<std::uint32_t> value;  // none: no function found
};

class FunctionByName : public ::testing::TestWithParam<Lookup> {};

TEST_P(FunctionByName, FindsTheOneFunctionOfThatName) {
  const auto found = image().function(GetParam().name);
  ASSERT_EQ(found.has_value(), GetParam().value.has_value()) << GetParam().name;
  if (found) {
    EXPECT_EQ(found->value, *GetParam().value) << GetParam().name;
    EXPECT_EQ(found->type, STT_FUNC);
  }
}

INSTANTIATE_TEST_SUITE_P(, FunctionByName,
                         ::testing::Values(
                             // Without the parameter list: a change of parameter types keeps the lookup.
                             Lookup{"(anonymous namespace)::wait", 0x08000011},
                             Lookup{"(anonymous namespace)::wait_for", 0x08000021},
                             // With it, exactly as the demangler writes it.
                             Lookup{"(anonymous namespace)::wait(Handle*, unsigned long, unsigned long)", 0x08000011},
                             Lookup{"prime(int)", 0x08000031}, Lookup{"prime(double)", 0x08000041},
                             Lookup{"sim::Clock::now", 0x08000051}, Lookup{"sim::Clock::now() const", 0x08000051},
                             // A C function, and a name the demangler refuses, by their names as they are.
                             Lookup{"HAL_Delay", 0x08000061}, Lookup{"_Zbroken", 0x08000071},
                             // Overloads named without parameters: ambiguous, so none.
                             Lookup{"prime", std::nullopt},
                             // A prefix of a name, a wrong parameter list, a namespace, a name left unqualified, the
                             // mangled form of a demangled lookup's target, an object, nothing at all.
                             Lookup{"(anonymous namespace)::wai", std::nullopt}, Lookup{"prime(long)", std::nullopt},
                             Lookup{"sim::Clock", std::nullopt}, Lookup{"wait", std::nullopt},
                             Lookup{"sim::counter", std::nullopt}, Lookup{"", std::nullopt}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The exact symbol lookup is unchanged: it knows the mangled name only.
TEST(SymbolByName, ExactLookupTakesTheSymbolTableName) {
  EXPECT_EQ(image().symbol("_ZN12_GLOBAL__N_14waitEP6Handlemm")->value, 0x08000011u);
  EXPECT_FALSE(image().symbol("(anonymous namespace)::wait").has_value());
  EXPECT_EQ(image().function("_ZN12_GLOBAL__N_14waitEP6Handlemm"), std::nullopt)
      << "a mangled name is not a demangled one";
}

}  // namespace
}  // namespace sim
