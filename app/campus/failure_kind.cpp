#include "campus/failure_kind.h"

#include "campus/tqu_browser_controller.h"
#include "campus/tqu_session.h"
#include "service/errors.h"

namespace zhixiu::campus {

QString failureKind(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const TquBrowserError &) {
        return QStringLiteral("TquBrowserError");
    } catch (const TquBrowserUnavailable &error) {
        return QString::fromLatin1(error.what());
    } catch (const TquBrowserTimeout &error) {
        return QString::fromLatin1(error.what());
    } catch (const TquRecordError &error) {
        return QString::fromLatin1(error.what());
    } catch (const std::exception &error) {
        return errorKindName(error);
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

} // namespace zhixiu::campus
