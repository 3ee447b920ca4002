#pragma once

#include <QString>

#include <cstdint>

// The routines that hand one extraction to the extraction engine, and the
// callbacks the engine calls back during it. The state below is shared by
// every extraction of the process and reset at the start of each VBUnzip.
// The replace and password callbacks ask ExtractAsker::current().
namespace CodeModule {

// Extracts sZipFileName into sExtractDir; the options in this order (the
// record order with the first and eighth exchanged), then the bound on an
// entry's expansion (0: the engine's default). Returns the engine's
// status; errors are raised again with the source "CodeModule::VBUnzip".
int32_t VBUnzip(const QString& sZipFileName, const QString& sExtractDir, int16_t ExtractNewer,
                int16_t SpaceToUnderScore, int16_t PromptOverwrite, int16_t MessageLevel,
                int16_t WriteToStdOut, int16_t TestZip, int16_t ExtractList, int16_t ExtractOnlyNewer,
                int16_t DisplayComment, int16_t HonorDirectories, int16_t OverWriteFiles,
                int16_t ConvertCRtoCRLF, int16_t Verbose, int16_t CaseSensitive, int16_t Privilege,
                int32_t MaxExpansion = 0);

// Everything the engine printed during the most recent extraction (its last
// megabyte when it printed more).
QString lastMessage();
// Whether the operator declined a password during the current extraction.
bool passwordRefused();
// Forgets the last extraction's messages and refusal, as at start (for tests).
void resetForTests();

// The engine's callbacks; each always returns to the engine normally.
int PrintCallback(char* buffer, unsigned long size);
int ReplaceCallback(char* fileName);
int PasswordCallback(char* password, int bufferSize, const char* prompt, const char* entryName);
void MessageCallback(uint64_t uncompressedSize, uint64_t compressedSize, unsigned factor, unsigned month,
                     unsigned day, unsigned year, unsigned hour, unsigned minute, char flag,
                     const char* fileName, const char* method, unsigned long crc, char encrypted);
int ServiceCallback(const char* entryName, unsigned long size);

} // namespace CodeModule
