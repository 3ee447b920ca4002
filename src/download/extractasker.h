#pragma once

#include <QString>

// How an extraction asks the operator: whether an existing file may be
// replaced, and the password of an encrypted entry. The windows answer through
// message and input boxes; without an asker the safe answers apply (the
// existing file is kept, no password is given).
class ExtractAsker
{
public:
    enum class Answer
    {
        Yes,
        No,
        Cancel
    };

    virtual ~ExtractAsker() = default;

    // "Overwrite NAME?": Yes replaces this file, No keeps it, Cancel keeps this
    // and every further existing file of the extraction.
    virtual Answer askReplace(const QString& name) = 0;
    // The password, or empty when the operator gives none.
    virtual QString askPassword() = 0;

    // The asker of the extractions that run now; null when none is set.
    static ExtractAsker* current();

    // Sets the asker for one scope and puts the previous one back afterwards.
    class Scope
    {
    public:
        explicit Scope(ExtractAsker* asker);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ExtractAsker* m_previous;
    };
};
