#pragma once
// The standard OCPP 1.6 configuration keys for the stack, read from section "Ocpp" of the
// service's configuration document at every call, and the central system's GetConfiguration and
// ChangeConfiguration over the access table CONFIGURATION_VALUES.
//
// A change of "AuthorizationKey" or "ConnectionUrl" is also written to the station
// configuration ("protocols"."ocpp"."ocpp16"), so a key the central system rotated is still the
// station's key after a restart. The cost keys are handed to the OCPP tariff store.

#include <chrono>
#include <string>
#include <vector>

#include "ocpp/config/iocpp_config.h"
#include "ocpp/helpers/ini_file.h"

namespace qelt {

class OcppConfig : public ocpp::config::IOcppConfig {
public:
    // The document outlives the adapter (both belong to the service implementation).
    explicit OcppConfig(ocpp::helpers::IniFile& ini) : m_ini(ini) {}

    void getConfiguration(std::vector<ocpp::types::CiStringType<50>> const& keys,
                          std::vector<ocpp::types::ocpp16::KeyValue>& values,
                          std::vector<ocpp::types::CiStringType<50>>& unknownValues) override;
    ocpp::types::ocpp16::ConfigurationStatus setConfiguration(std::string const& key,
                                                              std::string const& value) override;

    bool allowOfflineTxForUnknownId() const override;
    bool authorizationCacheEnabled() const override;
    bool authorizeRemoteTxRequests() const override;
    unsigned int blinkRepeat() const override;
    std::chrono::seconds clockAlignedDataInterval() const override;
    std::chrono::seconds connectionTimeOut() const override;
    std::string connectorPhaseRotation() const override;
    unsigned int connectorPhaseRotationMaxLength() const override;
    unsigned int getConfigurationMaxKeys() const override;
    std::chrono::seconds heartbeatInterval() const override;
    unsigned int lightIntensity() const override;
    bool localAuthorizeOffline() const override;
    bool localPreAuthorize() const override;
    unsigned int maxEnergyOnInvalidId() const override;
    std::string meterValuesAlignedData() const override;
    unsigned int meterValuesAlignedDataMaxLength() const override;
    std::string meterValuesSampledData() const override;
    unsigned int meterValuesSampledDataMaxLength() const override;
    std::chrono::seconds meterValueSampleInterval() const override;
    std::chrono::seconds minimumStatusDuration() const override;
    unsigned int numberOfConnectors() const override;
    unsigned int resetRetries() const override;
    bool stopTransactionOnEVSideDisconnect() const override;
    bool stopTransactionOnInvalidId() const override;
    std::string stopTxnAlignedData() const override;
    unsigned int stopTxnAlignedDataMaxLength() const override;
    std::string stopTxnSampledData() const override;
    unsigned int stopTxnSampledDataMaxLength() const override;
    std::string supportedFeatureProfiles() const override;
    unsigned int supportedFeatureProfilesMaxLength() const override;
    unsigned int transactionMessageAttempts() const override;
    std::chrono::seconds transactionMessageRetryInterval() const override;
    bool unlockConnectorOnEVSideDisconnect() const override;
    std::chrono::seconds webSocketPingInterval() const override;
    bool localAuthListEnabled() const override;
    unsigned int localAuthListMaxLength() const override;
    unsigned int sendLocalListMaxLength() const override;
    bool reserveConnectorZeroSupported() const override;
    unsigned int chargeProfileMaxStackLevel() const override;
    std::string chargingScheduleAllowedChargingRateUnit() const override;
    unsigned int chargingScheduleMaxPeriods() const override;
    bool connectorSwitch3to1PhaseSupported() const override;
    unsigned int maxChargingProfilesInstalled() const override;
    bool additionalRootCertificateCheck() const override;
    std::string authorizationKey() const override;
    unsigned int certificateSignedMaxChainSize() const override;
    unsigned int certificateStoreMaxLength() const override;
    std::string cpoName() const override;
    unsigned int securityProfile() const override;
    std::string supportedFileTransferProtocols() const override;
    bool centralContractValidationAllowed() const override;
    std::chrono::seconds certSigningWaitMinimum() const override;
    unsigned int certSigningRepeatTimes() const override;
    bool contractValidationOffline() const override;
    bool iso15118PnCEnabled() const override;

    // The interval the central system assigned in its BootNotification answer.
    void heartbeatInterval(std::chrono::seconds const& interval) override;

private:
    ocpp::types::ocpp16::KeyValue entryFor(std::string const& key, uint32_t access) const;
    ocpp::types::ocpp16::KeyValue priceEntry(std::string const& reportedKey, uint32_t connector) const;

    ocpp::helpers::IniFile& m_ini;
};

} // namespace qelt
