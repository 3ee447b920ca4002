#pragma once

#include <QString>

#include <cstdint>

// The options of one archive extraction and the call that runs it. Flags are
// kept as the 16-bit numbers 1 and 0, numbers as 32-bit values exactly as set.
class CGUnzipFiles
{
public:
    // MaxExpansion starts as [GENERAL] MaxExpansion of "\PatchSetup.ini".
    CGUnzipFiles();

    bool ExtractOnlyNewer() const { return m_ExtractOnlyNewer == 1; }
    void setExtractOnlyNewer(bool on) { m_ExtractOnlyNewer = on ? 1 : 0; }
    bool SpaceToUnderScore() const { return m_SpaceToUnderScore == 1; }
    void setSpaceToUnderScore(bool on) { m_SpaceToUnderScore = on ? 1 : 0; }
    bool PromptOverwrite() const { return m_PromptOverwrite == 1; }
    void setPromptOverwrite(bool on) { m_PromptOverwrite = on ? 1 : 0; }
    int32_t MessageLevel() const { return m_MessageLevel; }
    void setMessageLevel(int32_t value) { m_MessageLevel = value; }
    bool WriteToStdOut() const { return m_WriteToStdOut == 1; }
    void setWriteToStdOut(bool on) { m_WriteToStdOut = on ? 1 : 0; }
    bool TestZip() const { return m_TestZip == 1; }
    void setTestZip(bool on) { m_TestZip = on ? 1 : 0; }
    int32_t ExtractList() const { return m_ExtractList; }
    void setExtractList(int32_t value) { m_ExtractList = value; }
    bool ExtractNewer() const { return m_ExtractNewer == 1; }
    void setExtractNewer(bool on) { m_ExtractNewer = on ? 1 : 0; }
    bool DisplayComment() const { return m_DisplayComment == 1; }
    void setDisplayComment(bool on) { m_DisplayComment = on ? 1 : 0; }
    bool HonorDirectories() const { return m_HonorDirectories == 1; }
    void setHonorDirectories(bool on) { m_HonorDirectories = on ? 1 : 0; }
    bool OverWriteFiles() const { return m_OverWriteFiles == 1; }
    void setOverWriteFiles(bool on) { m_OverWriteFiles = on ? 1 : 0; }
    bool ConvertCRtoCRLF() const { return m_ConvertCRtoCRLF == 1; }
    void setConvertCRtoCRLF(bool on) { m_ConvertCRtoCRLF = on ? 1 : 0; }
    bool Verbose() const { return m_Verbose == 1; }
    void setVerbose(bool on) { m_Verbose = on ? 1 : 0; }
    bool CaseSensitive() const { return m_CaseSensitive == 1; }
    void setCaseSensitive(bool on) { m_CaseSensitive = on ? 1 : 0; }
    int32_t Privilege() const { return m_Privilege; }
    void setPrivilege(int32_t value) { m_Privilege = value; }
    QString ZipFileName() const { return m_ZipFileName; }
    void setZipFileName(const QString& value) { m_ZipFileName = value; }
    QString ExtractDir() const { return m_ExtractDir; }
    void setExtractDir(const QString& value) { m_ExtractDir = value; }
    // How many times its compressed size an entry may declare (0 or less: the engine's default).
    int32_t MaxExpansion() const { return m_MaxExpansion; }
    void setMaxExpansion(int32_t value) { m_MaxExpansion = value; }

    // Non-empty arguments first replace ZipFileName and ExtractDir. Returns the
    // engine's status (0 = success); errors are raised with the source
    // "CGUnZipFiles::Unzip", a number outside 16 bits as an overflow.
    int32_t Unzip(const QString& sZipFileName = {}, const QString& sExtractDir = {});

    // What the most recent extraction of the process printed, whichever object ran it.
    QString GetLastMessage() const;

private:
    int16_t m_ExtractOnlyNewer = 0;
    int16_t m_SpaceToUnderScore = 0;
    int16_t m_PromptOverwrite = 0;
    int32_t m_MessageLevel = 2;
    int16_t m_WriteToStdOut = 0;
    int16_t m_TestZip = 0;
    int32_t m_ExtractList = 0;
    int16_t m_ExtractNewer = 0;
    int16_t m_DisplayComment = 0;
    int16_t m_HonorDirectories = 1;
    int16_t m_OverWriteFiles = 1;
    int16_t m_ConvertCRtoCRLF = 0;
    int16_t m_Verbose = 0;
    int16_t m_CaseSensitive = 1;
    int32_t m_Privilege = 0;
    QString m_ZipFileName;
    QString m_ExtractDir;
    int32_t m_MaxExpansion;
};
