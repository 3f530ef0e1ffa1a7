#pragma once
// The standard OCPP 1.6 configuration keys, provided by the program. The stack reads a value each
// time it needs it; GetConfiguration and ChangeConfiguration of the central system are answered
// by getConfiguration and setConfiguration.

#include <chrono>
#include <string>
#include <vector>

#include "ocpp/types/ci_string_type.h"
#include "ocpp/types/ocpp16/enums.h"
#include "ocpp/types/ocpp16/key_value.h"

namespace ocpp::config {

class IOcppConfig {
public:
    virtual ~IOcppConfig() = default;

    // GetConfiguration: `keys` empty asks for every key. Known keys go to `values`, the others to
    // `unknownValues`.
    virtual void getConfiguration(std::vector<ocpp::types::CiStringType<50>> const& keys,
                                  std::vector<ocpp::types::ocpp16::KeyValue>& values,
                                  std::vector<ocpp::types::CiStringType<50>>& unknownValues) = 0;
    // ChangeConfiguration.
    virtual ocpp::types::ocpp16::ConfigurationStatus setConfiguration(std::string const& key,
                                                                      std::string const& value) = 0;

    // Core profile.
    virtual bool allowOfflineTxForUnknownId() const = 0;
    virtual bool authorizationCacheEnabled() const = 0;
    virtual bool authorizeRemoteTxRequests() const = 0;
    virtual unsigned int blinkRepeat() const = 0;
    virtual std::chrono::seconds clockAlignedDataInterval() const = 0;
    virtual std::chrono::seconds connectionTimeOut() const = 0;
    virtual std::string connectorPhaseRotation() const = 0;
    virtual unsigned int connectorPhaseRotationMaxLength() const = 0;
    virtual unsigned int getConfigurationMaxKeys() const = 0;
    virtual std::chrono::seconds heartbeatInterval() const = 0;
    virtual unsigned int lightIntensity() const = 0;
    virtual bool localAuthorizeOffline() const = 0;
    virtual bool localPreAuthorize() const = 0;
    virtual unsigned int maxEnergyOnInvalidId() const = 0;
    virtual std::string meterValuesAlignedData() const = 0;
    virtual unsigned int meterValuesAlignedDataMaxLength() const = 0;
    virtual std::string meterValuesSampledData() const = 0;
    virtual unsigned int meterValuesSampledDataMaxLength() const = 0;
    virtual std::chrono::seconds meterValueSampleInterval() const = 0;
    virtual std::chrono::seconds minimumStatusDuration() const = 0;
    virtual unsigned int numberOfConnectors() const = 0;
    virtual unsigned int resetRetries() const = 0;
    virtual bool stopTransactionOnEVSideDisconnect() const = 0;
    virtual bool stopTransactionOnInvalidId() const = 0;
    virtual std::string stopTxnAlignedData() const = 0;
    virtual unsigned int stopTxnAlignedDataMaxLength() const = 0;
    virtual std::string stopTxnSampledData() const = 0;
    virtual unsigned int stopTxnSampledDataMaxLength() const = 0;
    virtual std::string supportedFeatureProfiles() const = 0;
    virtual unsigned int supportedFeatureProfilesMaxLength() const = 0;
    virtual unsigned int transactionMessageAttempts() const = 0;
    virtual std::chrono::seconds transactionMessageRetryInterval() const = 0;
    virtual bool unlockConnectorOnEVSideDisconnect() const = 0;
    virtual std::chrono::seconds webSocketPingInterval() const = 0;

    // Local authorization list management profile.
    virtual bool localAuthListEnabled() const = 0;
    virtual unsigned int localAuthListMaxLength() const = 0;
    virtual unsigned int sendLocalListMaxLength() const = 0;

    // Reservation profile.
    virtual bool reserveConnectorZeroSupported() const = 0;

    // Smart charging profile.
    virtual unsigned int chargeProfileMaxStackLevel() const = 0;
    virtual std::string chargingScheduleAllowedChargingRateUnit() const = 0;
    virtual unsigned int chargingScheduleMaxPeriods() const = 0;
    virtual bool connectorSwitch3to1PhaseSupported() const = 0;
    virtual unsigned int maxChargingProfilesInstalled() const = 0;

    // The interval the central system assigned in its BootNotification answer.
    virtual void heartbeatInterval(std::chrono::seconds const& interval) = 0;

    // Security extension.
    virtual bool additionalRootCertificateCheck() const = 0;
    // Basic authentication password (security profiles 1 and 2); never logged.
    virtual std::string authorizationKey() const = 0;
    virtual unsigned int certificateSignedMaxChainSize() const = 0;
    virtual unsigned int certificateStoreMaxLength() const = 0;
    virtual std::string cpoName() const = 0;
    virtual unsigned int securityProfile() const = 0;
    virtual std::string supportedFileTransferProtocols() const = 0;

    // ISO 15118 plug and charge.
    virtual bool centralContractValidationAllowed() const = 0;
    virtual std::chrono::seconds certSigningWaitMinimum() const = 0;
    virtual unsigned int certSigningRepeatTimes() const = 0;
    virtual bool contractValidationOffline() const = 0;
    virtual bool iso15118PnCEnabled() const = 0;
};

} // namespace ocpp::config
