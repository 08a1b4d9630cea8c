/*
 * Loads a library by name and looks up functions in it, expecting failures as an empty object or a
 * null pointer, with the load error left in a string.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <string>

namespace mabrel {
namespace {

// A library every machine the tests run on has, and one of its functions.
#ifdef _WIN32
constexpr const char* kPresent = "kernel32.dll";
constexpr const char* kFunction = "GetTickCount";
#else
constexpr const char* kPresent = "libz.so.1";
constexpr const char* kFunction = "zlibVersion";
#endif

TEST(SharedLibrary, GivesTheFunctionsOfALibraryItLoads) {
  std::string why;
  const SharedLibrary library = SharedLibrary::load(kPresent, why);
  // A failed load ends the test here and prints the reason, so the lookups below run only on a
  // loaded library.
  ASSERT_TRUE(library) << why;
  EXPECT_NE(library.symbol(kFunction), nullptr);
  EXPECT_EQ(library.symbol("mabrel_no_such_function"), nullptr);
}

TEST(SharedLibrary, ALibraryThatIsNotThereIsEmptyWithTheLoadersReason) {
  std::string why;
  const SharedLibrary library = SharedLibrary::load("libmabrel-no-such-library.so.7", why);
  EXPECT_FALSE(library);
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace mabrel
