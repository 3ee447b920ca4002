/*
 * Keeps a UTF-8 copy of the message so what() returns a lasting pointer.
 */
#include "platform/apperror.h"

#include <utility>

AppError::AppError(int32_t number, QString message, QString source)
    : m_number(number), m_message(std::move(message)), m_source(std::move(source)), m_what(m_message.toUtf8())
{
}
