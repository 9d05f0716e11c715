// Properties of the built agent that the installer relies on.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// In one read: a sanitizer build of the agent is hundreds of megabytes.
std::string readBinary() {
    // Sized up front, so one read fills the whole buffer instead of growing it piece by piece.
    std::string image(std::filesystem::file_size(CORVANE_MONITOR), '\0');
    std::ifstream in(CORVANE_MONITOR, std::ios::binary);
    in.read(image.data(), static_cast<std::streamsize>(image.size()));
    // gcount() is the number of bytes that really arrived. Trimming to it keeps image.size()
    // usable as the bound in the checks below.
    image.resize(static_cast<std::size_t>(in.gcount()));
    return image;
}

TEST(MonitorBinary, IsLargeEnoughForTheInstaller) {
    EXPECT_GE(std::filesystem::file_size(CORVANE_MONITOR), 1048576u);
}

TEST(MonitorBinary, IsAStaticX8664Executable) {
    if (!CORVANE_MONITOR_STATIC) GTEST_SKIP() << "built without static linking (CORVANE_STATIC off or sanitizers on)";
    const std::string image = readBinary();
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(header.e_machine, EM_X86_64);
    // The loop steps by sizeof(Elf64_Phdr), which only finds the entries if the file uses the same
    // size.
    ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));
    ASSERT_LE(header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr), image.size());
    // With no entries the loop would check nothing and the test would pass.
    ASSERT_GT(header.e_phnum, 0);
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof segment);
        SCOPED_TRACE(i);
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "needs a program interpreter";
        // A static-pie has no interpreter but still carries this segment, so it fails here.
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has a dynamic section";
    }
}

}  // namespace
