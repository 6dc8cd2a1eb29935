#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

// The user as the backend describes it.
struct AuthUser {
    int id = 0;
    QString email;
    QString fullName;
    bool isActive = true;
    QString phone;
    bool phoneVerified = false;
    bool freeClaimed = false;
    bool freeClaimAvailable = false;
};

// Result of registration, login, refresh, browser sign-in poll, profile and
// phone-code verification.
struct AuthResult {
    bool ok = false;
    QString accessToken;
    QString refreshToken;
    int expiresIn = 0;
    AuthUser user;
    QString error;
    QString errorCode;
    int status = 0;
    int retryAfter = 0;
};

// Result of a sign-in challenge (proof of work and captcha).
struct ChallengeResult {
    bool ok = false;
    QString challengeId;
    QByteArray nonce;
    int difficulty = 16;
    bool captchaRequired = false;
    QByteArray captchaPng;
    QString error;
    QString errorCode;
    int status = 0;
    int retryAfter = 0;
};

// Result of sending a phone verification code.
struct PhoneOtpSendResult {
    bool ok = false;
    bool alreadyVerified = false;
    QString phone;
    int expiresIn = 0;
    int resendAfter = 60;
    QString error;
    QString errorCode;
    int status = 0;
};

Q_DECLARE_METATYPE(AuthResult)
Q_DECLARE_METATYPE(ChallengeResult)
Q_DECLARE_METATYPE(PhoneOtpSendResult)
