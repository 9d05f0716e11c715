// Properties of the built agent that the installer relies on.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string readBinary() {
    std::ifstream in(CORVANE_MONITOR, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MonitorBinary, IsLargeEnoughForTheInstaller) {
    EXPECT_GE(readBinary().size(), 1048576u);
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
    ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));
    ASSERT_LE(header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr), image.size());
    ASSERT_GT(header.e_phnum, 0);
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof segment);
        SCOPED_TRACE(i);
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "needs a program interpreter";
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has a dynamic section";
    }
}

}  // namespace
