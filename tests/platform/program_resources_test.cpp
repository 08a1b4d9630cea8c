// A Windows program as Explorer reads it: its resources hold the manifest,
// the program's icon (the images of src/app/icons, byte for byte, which the
// system decodes at both sizes) and version information with the project's
// version. The program's file is loaded as data, never run.
#include <windows.h>
// (kept apart so that sorting the includes leaves the order alone)
#include <winver.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/path_text.h"

namespace mabrel {
namespace {

namespace fs = std::filesystem;

std::wstring wide(const std::string& text) { return toPath(text).wstring(); }

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(wide(MABREL_RESOURCE_PROGRAM).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot load " << MABREL_RESOURCE_PROGRAM << " as data";
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }

  // The bytes of resource `id` of the numbered type; empty when there is none.
  std::string resource(int type, int id) const {
    HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module_, found);
    const auto* bytes = static_cast<const char*>(::LockResource(loaded));
    return std::string(bytes, ::SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

// Resource types: 24 the manifest, 14 an icon's directory, 3 its images.
TEST_F(ProgramResources, ManifestIconAndVersion) {
  EXPECT_NE(resource(24, 1).find("longPathAware"), std::string::npos);

  std::string directory = resource(14, 1);
  ASSERT_FALSE(directory.empty()) << "no icon";
  for (const int side : {32, 16}) {
    SCOPED_TRACE(side);
    const int id = ::LookupIconIdFromDirectoryEx(reinterpret_cast<PBYTE>(directory.data()), TRUE,
                                                 side, side, LR_DEFAULTCOLOR);
    ASSERT_NE(id, 0);
    std::string image = resource(3, id);
    EXPECT_EQ(image, fileBytes(fs::path(MABREL_ICON_DIR) /
                               ("mabrel-" + std::to_string(side) + ".png")));
    HICON icon = ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(image.data()),
                                            static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                            side, side, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << "the system does not decode the " << side << " pixel image";
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, side);
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    if (info.hbmMask) ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
  }

  const std::wstring path = wide(MABREL_RESOURCE_PROGRAM);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(version, MABREL_TEST_VERSION);
  const auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\041104B0\\") + name;
    if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
      return std::string();
    return fromPath(fs::path(std::wstring(value)));
  };
  EXPECT_EQ(text(L"FileVersion"), MABREL_TEST_VERSION);
  EXPECT_EQ(text(L"ProductVersion"), MABREL_TEST_VERSION);
  EXPECT_EQ(text(L"ProductName"), "Mabrel");
  EXPECT_EQ(text(L"OriginalFilename"), fromPath(toPath(MABREL_RESOURCE_PROGRAM).filename()));
}

}  // namespace
}  // namespace mabrel
