#include "CliFailure.h"

#include "CliArgs.h"
#include "CliRun.h"
#include "client/VelmoraWSError.h"
#include "service/SoapErrors.h"

namespace sorvik::cli {

TCliFailure DescribeFailure(const std::exception_ptr& aError, const std::atomic<bool>* aInterrupted)
{
    try {
        std::rethrow_exception(aError);
    } catch (const ECliDescribed& E) {
        return E.Failure();
    } catch (const ECliUsage& E) {
        // A bad argument found by the run, as a number file.
        return {ecUsage, E.what()};
    } catch (const ETransportCancelled& E) {
        // Only the interrupt breaks calls here. The user stopped the run: no
        // transport failure, whatever the broken transfer looked like.
        if (aInterrupted && aInterrupted->load())
            return {ecOther, "interrupted"};
        return {ecTransport, std::string("transport failure: ") + E.what()};
    } catch (const EVelmoraWSSettingsError& E) {
        // A setting of this machine, not the gateway: fixed here, like a bad argument.
        return {ecUsage, "settings: " + E.Key() + ": " + E.what()};
    } catch (const EVelmoraWSError& E) {
        return {ecRefused, std::string("the gateway refused: ") + E.what()};
    } catch (const ESoapFault& E) {
        return {ecRefused, std::string("the gateway answered with a fault: ") + E.what()};
    } catch (const ETransportError& E) {
        return {ecTransport, std::string("transport failure: ") + E.what()};
    } catch (const std::exception& E) {
        return {ecOther, E.what()};
    } catch (...) {
        return {ecOther, "unknown error"};
    }
}

}  // namespace sorvik::cli
