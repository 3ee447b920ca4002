#pragma once

#include "download/extractasker.h"

class QWidget;

// The extraction's questions as message and input boxes, in front of parent
// (or of the active window when there is none).
class PromptAsker : public ExtractAsker
{
public:
    explicit PromptAsker(QWidget* parent = nullptr);

    Answer askReplace(const QString& name) override;
    QString askPassword() override;

private:
    QWidget* m_parent;
};
