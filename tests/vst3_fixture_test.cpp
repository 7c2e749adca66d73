// The VST 3 fixture's staging: the layouts of a bundle (one binary per
// machine folder, the config beside each) and of a single file, and the
// moduleinfo.json written for a config, right, lying and broken.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tests/fixtures/fixture_files.h"

using FixtureFiles::CTempFolder;
using FixtureFiles::EModuleInfo;

namespace {

bool Exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

const char kConfig[] = "factory.vendor=Fixture \"Works\"\nfactory.flags=16\n"
                       "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8 Audio Module Class\nname=Delay\nversion=1.0\n"
                       "subCategories=Fx|Delay\n"
                       "class=5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E9 Component Controller Class\nname=Delay Controller\n";

TEST(Vst3Staging, BundleHoldsOneBinaryPerMachineAndSingleFileLiesInTheFolder)
{
    CTempFolder folder;
    std::wstring own = FixtureFiles::StageVst3Bundle(folder, L"Both", kConfig);
    ASSERT_FALSE(own.empty());
    std::wstring bundle = folder / L"Both.vst3";
    EXPECT_EQ(FixtureFiles::Vst3BundleOf(own), bundle);
    std::wstring machine = bundle + L"\\Contents\\" + FixtureFiles::Vst3MachineFolder(FixtureFiles::BuildPlatform());
    EXPECT_EQ(own, machine + L"\\Both.vst3");
    EXPECT_TRUE(Exists(machine + L"\\Both.cfg"));
    if (FixtureFiles::HasPeerBuild()) {
        std::wstring peer = FixtureFiles::StageVst3Bundle(folder, L"Both", kConfig, FixtureFiles::PeerPlatform());
        ASSERT_FALSE(peer.empty());
        EXPECT_EQ(FixtureFiles::Vst3BundleOf(peer), bundle);
        EXPECT_NE(peer, own);
        EXPECT_TRUE(Exists(own));
    }
    EXPECT_EQ(FixtureFiles::Vst3MachineFolder("x86"), L"x86-win");
    EXPECT_EQ(FixtureFiles::Vst3MachineFolder("x64"), L"x86_64-win");

    std::wstring single = FixtureFiles::StageVst3File(folder, L"Single", kConfig);
    EXPECT_EQ(single, folder / L"Single.vst3");
    EXPECT_TRUE(Exists(single));
    EXPECT_TRUE(Exists(folder / L"Single.cfg"));
}

TEST(Vst3Staging, ModuleInfoRightLyingAndBroken)
{
    std::string right = FixtureFiles::ModuleInfoText(kConfig, EModuleInfo::Right);
    EXPECT_NE(right.find("\"Vendor\": \"Fixture \\\"Works\\\"\""), std::string::npos) << right;
    EXPECT_NE(right.find("\"Unicode\": true"), std::string::npos);
    EXPECT_NE(right.find("\"CID\": \"5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E8\""), std::string::npos);
    EXPECT_NE(right.find("\"CID\": \"5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E9\""), std::string::npos);
    EXPECT_NE(right.find("\"Name\": \"Delay\""), std::string::npos);
    EXPECT_NE(right.find("\"Sub Categories\": [\"Fx\", \"Delay\"]"), std::string::npos);
    EXPECT_EQ(right.find(FixtureFiles::kLyingName), std::string::npos);

    std::string lying = FixtureFiles::ModuleInfoText(kConfig, EModuleInfo::Lying);
    EXPECT_EQ(lying.find("\"Name\": \"Delay\""), std::string::npos) << lying;
    EXPECT_NE(lying.find(std::string("\"Name\": \"") + FixtureFiles::kLyingName + "\""), std::string::npos);
    EXPECT_NE(lying.find(std::string("\"Version\": \"") + FixtureFiles::kLyingVersion + "\""), std::string::npos);
    EXPECT_EQ(lying.find("5BCE6D9EA2E14D4A9AE3F9A0DC2BA4E9"), std::string::npos) << "the last class is left out";
    EXPECT_NE(lying.find(FixtureFiles::kLyingExtraCid), std::string::npos);

    std::string broken = FixtureFiles::ModuleInfoText(kConfig, EModuleInfo::Broken);
    EXPECT_EQ(right.compare(0, broken.size(), broken), 0);
    EXPECT_LT(broken.size(), right.size());

    CTempFolder folder;
    std::wstring binary = FixtureFiles::StageVst3Bundle(folder, L"Described", kConfig);
    ASSERT_FALSE(binary.empty());
    std::wstring bundle = FixtureFiles::Vst3BundleOf(binary);
    ASSERT_TRUE(FixtureFiles::WriteModuleInfo(bundle, kConfig, EModuleInfo::Lying));
    std::string written;
    ASSERT_TRUE(FixtureFiles::ReadFileBytes(bundle + L"\\Contents\\Resources\\moduleinfo.json", &written));
    EXPECT_EQ(written, lying);
}

}  // namespace
