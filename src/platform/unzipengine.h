#pragma once

#include <cstdint>

// The extraction engine: one zip archive into one folder, driven by an option
// record and a record of callbacks in the shape of the classic unzip library
// interface. Every callback runs on the calling thread, inside the call.
namespace UnzipEngine {

// Exit statuses, as the classic unzip command reports them.
enum Status : int32_t
{
    Ok = 0,
    Warning = 1,    // one or more entries skipped or not written
    BadArchive = 2, // damaged archive (CRC, compressed data or directory error)
    OutOfMemory = 4,
    NotFound = 9,        // archive missing, unreadable or not a zip archive
    InvalidOptions = 10, // bad option record
    NoMatch = 11,        // the include list matched no entry
    DiskFull = 50,
    UnexpectedEnd = 51, // the archive ends inside an entry
    UserAbort = 80,     // the service callback asked to stop
    Unsupported = 81,   // compression or encryption method not supported
    BadPassword = 82,   // nothing extracted: every encrypted entry lacked its password
};

// Answers of the replace callback (the classic IDM_REPLACE_* codes).
enum ReplaceAnswer : int
{
    ReplaceNo = 100,     // keep the existing file
    ReplaceText = 101,   // treated as No
    ReplaceYes = 102,    // replace this file
    ReplaceAll = 103,    // replace this and every further file without asking
    ReplaceNone = 104,   // keep this and every further existing file without asking
    ReplaceRename = 105, // treated as No
};

// Answers of the password callback.
enum PasswordAnswer : int
{
    PasswordEntered = 0,    // the buffer holds a password
    PasswordCancelAll = -2, // no password for this or any further entry
    // any other value: no password for this entry
};

// The option record: fifteen 32-bit numbers, then the archive path and the
// extraction folder as NUL-terminated strings in the system code page (UTF-8).
struct Options
{
    int32_t ExtractOnlyNewer;  // 1: update (-u): new entries and entries newer than the file on disk
    int32_t SpaceToUnderScore; // 1: blanks in names become '_'
    int32_t PromptOverwrite;   // 1: the replace callback decides for every existing file
    int32_t MessageLevel;      // 0: every line printed, 1: summary and problems, 2 and up: problems only
    int32_t WriteToStdOut;     // 1: entry contents go to the print callback, nothing written to disk
    int32_t TestZip;           // 1: read and check every entry, write nothing
    int32_t ExtractList;       // non-zero: report entries through the message callback, write nothing
    int32_t ExtractNewer;      // 1: freshen (-f): only entries newer than an existing file on disk
    int32_t DisplayComment;    // 1: the archive comment goes to the print callback
    int32_t HonorDirectories;  // 0: every entry written straight into the extraction folder
    int32_t OverWriteFiles;    // 1: existing files replaced; 0: kept (unless PromptOverwrite)
    int32_t ConvertCRtoCRLF;   // text conversion of the Windows library; files are written as stored
    int32_t Verbose;           // non-zero: like ExtractList, with one line per entry printed
    int32_t CaseSensitive;     // 1: include/exclude names compared with regard to case
    int32_t Privilege;         // Windows security data; not used here
    const char* ZipFileName;
    const char* ExtractDir; // empty or null: the current folder
    // Added after the classic fields: how many times its compressed size an
    // entry may declare (entries up to kSmallEntry excepted, and deflated ones
    // up to what deflate can give); 0 or less: kDefaultMaxExpansion.
    int32_t MaxExpansion;
};

constexpr int32_t kDefaultMaxExpansion = 1000;
// Entries this small never fill a disk, however well they compress.
constexpr uint64_t kSmallEntry = 1 << 20;

// Free bytes for this user on the file system of folder, or UINT64_MAX when
// unknown. An extraction that declares more than that writes nothing.
using FreeSpaceFn = uint64_t (*)(const char* folder);
// Replaces the probe (statvfs) for tests; null puts statvfs back.
void setFreeSpaceProbe(FreeSpaceFn probe);

// For a progress display: planned is told once how many bytes of file data
// the extraction means to write, before it writes any; written is told of each
// piece written since, from whichever thread wrote it (several writers run at
// once). Either may be null.
struct ProgressHook
{
    void (*planned)(uint64_t total);
    void (*written)(uint64_t bytes);
};
// The hook of the extractions that follow, kept by the caller until it is
// replaced; null: nobody is told.
void setProgressHook(const ProgressHook* hook);

using PrintFn = int (*)(char* buffer, unsigned long size);
using SoundFn = void (*)();
using ReplaceFn = int (*)(char* fileName);
using PasswordFn = int (*)(char* password, int bufferSize, const char* prompt, const char* entryName);
// One entry's report: sizes, compression factor (per cent), month, day, year,
// hour, minute, a flag character ('/' for a folder entry, ' ' otherwise),
// name, method name, CRC and an encryption flag ('E' or ' ').
using MessageFn = void (*)(uint64_t uncompressedSize, uint64_t compressedSize, unsigned factor,
                           unsigned month, unsigned day, unsigned year, unsigned hour, unsigned minute,
                           char flag, const char* fileName, const char* method, unsigned long crc,
                           char encrypted);
// Called before each entry; a non-zero result stops the extraction (status 80).
using ServiceFn = int (*)(const char* entryName, unsigned long size);

// The user-function record. Any callback may be null. The info fields are
// filled in about the archive (sizes clamped to 32 bits).
struct UserFunctions
{
    PrintFn print;
    SoundFn sound;
    ReplaceFn replace;
    PasswordFn password;
    MessageFn message;
    ServiceFn service;
    uint32_t TotalSizeComp;
    uint32_t TotalSize;
    uint32_t CompFactor;
    uint32_t NumMembers;
    uint16_t cchComment;
};

// Size of the buffer handed to the password callback (80 characters and a NUL).
constexpr int PasswordBufferSize = 81;
// How often one entry's password is asked for before the entry is skipped.
constexpr int PasswordAttempts = 3;

} // namespace UnzipEngine

// Extracts the archive named in options. includeNames / excludeNames are
// wildcard patterns (* and ?) on entry names; a count of 0 selects every entry.
// Returns a status of UnzipEngine::Status; never throws.
int32_t Wiz_SingleEntryUnzip(int includeCount, char** includeNames, int excludeCount, char** excludeNames,
                             UnzipEngine::Options* options, UnzipEngine::UserFunctions* functions);
