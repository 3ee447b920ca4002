#pragma once

#include <QFrame>

class QLabel;
class QLineEdit;

// The four captions and fields of the FTP settings, shared by the maintenance
// and the remote download windows: TxtField 2 to 5 (host, remote folder,
// user name, password).
class FtpFields : public QFrame
{
    Q_OBJECT

public:
    explicit FtpFields(QWidget* parent = nullptr);

    // Indices 2 to 5 as the windows number them; 0 and 1 are unused.
    QLineEdit* TxtField[6] = {};
    QLabel* caption[6] = {};

    void fill(const struct FtpSettings& settings);
    struct FtpSettings values() const;

private:
    void createControls();
    void placeControls();
};
