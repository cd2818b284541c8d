/*
 * Opens a serial port, gets a chip loader talking on it and brings the board to the state flash
 * operations start from. connectOn yields the first loader; prepareBoard then works on the
 * caller's own loader and port pointers, replacing them as the stub takes over or the link is
 * rebuilt. It uses the loader at once, so connectOn must have succeeded first. When the work baud
 * fails and fallback is on, prepareBoard calls connectOn itself and repeats the stub steps.
 * Failures leave as exceptions.
 */
#include "api/connection.h"

#include "api/incremental.h"
#include "base/errors.h"
#include "base/text.h"
#include "link/chips.h"
#include "link/loader.h"
#include "link/serial.h"

namespace romflash {

const char* beforeName(api::BeforeReset before)
{
    switch (before) {
    case api::BeforeReset::NoReset:
        return "no_reset";
    case api::BeforeReset::NoResetNoSync:
        return "no_reset_no_sync";
    case api::BeforeReset::Default:
        // Leaves the switch for the final return, so a value outside the enum also gives
        // "default_reset".
        break;
    }
    return "default_reset";
}

std::unique_ptr<ESPLoader> connectOn(const std::string& portName, const api::SessionOptions& options, const Job& job,
    std::shared_ptr<SerialPort>& portOut)
{
    portOut = SerialPort::open(portName);
    portOut->setTimeout(STANDING_READ_TIMEOUT);
    const std::string before = beforeName(options.before);
    if (options.chip == "auto")
        return detect_chip(portOut, options.connectBaud, before, options.trace, job);
    // A chip named by the caller is still only a claim, so its family is checked once connect has
    // the chip answering.
    std::unique_ptr<ESPLoader> esp = makeChipLoader(options.chip, portOut, options.connectBaud, options.trace, job);
    esp->connect(before);
    check_chip_family(*esp);
    return esp;
}

void prepareBoard(std::unique_ptr<ESPLoader>& esp, std::shared_ptr<SerialPort>& port, const std::string& portName,
    const api::SessionOptions& options, const Job& job, api::ChipInfo& chip, FlashSizeState& flash)
{
    chip.description = esp->get_chip_description();
    chip.chipName = esp->CHIP_NAME();
    job.println("Chip is " + chip.description);
    chip.features = esp->get_chip_features();
    std::string features;
    for (const std::string& f : chip.features)
        features += (features.empty() ? "" : ", ") + f;
    job.println("Features: " + features);
    chip.crystalMhz = esp->get_crystal_freq();
    job.printfmt("Crystal is %dMHz\n", chip.crystalMhz);
    const std::string mac = read_mac(*esp);
    // read_mac returns "MAC: 5c:cf:..."; the space is at index 4, so the text from index 5 is the
    // bare address.
    chip.mac = mac.substr(mac.find(' ') + 1);
    job.connectionState(strfmt("Connected to %s [%s]", chip.description.c_str(), mac.c_str()));
    job.stage(Stage::Connected);

    // Captures by reference, so a second call after a reconnect acts on the new loader.
    const auto startStub = [&] {
        if (!options.stub)
            return;
        job.stage(Stage::StartingStub);
        esp = esp->run_stub();
    };
    startStub();
    if (options.overrideVddsdio)
        esp->override_vddsdio(*options.overrideVddsdio);

    if (options.workBaud > options.connectBaud) {
        job.stage(Stage::ChangingBaud);
        bool linkWorks = true;
        try {
            esp->change_baud(options.workBaud);
            // Without baudFallback the link is not probed here, and a bad line shows up in a later
            // command.
            linkWorks = !options.baudFallback || link_works(*esp);
        } catch (const NotImplementedInROMError&) {
            // linkWorks stays true: the rate did not change, so no reconnect is needed.
            job.printfmt(
                "WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate %d\n", options.connectBaud);
        } catch (const FatalError&) {
            if (!options.baudFallback)
                throw;
            linkWorks = false;
        }
        if (!linkWorks) {
            // The chip now listens at a rate this adapter or cable cannot carry, so
            // nothing sent at any rate reaches it: reset it and start over.
            job.printfmt("No answer at %d baud; falling back to %d baud\n", options.workBaud, options.connectBaud);
            // The old loader and port are let go before the same port name is opened again. The
            // chip details read earlier are kept.
            esp.reset();
            port->close();
            esp = connectOn(portName, options, job, port);
            startStub();
            if (options.overrideVddsdio)
                esp->override_vddsdio(*options.overrideVddsdio);
            job.printfmt("Carrying on at %d baud\n", options.connectBaud);
        }
    }

    if (options.spiConnection) {
        if (!esp->isFamily(esp32Family()))
            throw FatalError(strfmt("Chip %s does not support --spi-connection option.", esp->CHIP_NAME().c_str()));
        job.stage(Stage::ConfiguringFlash);
        job.println("Configuring SPI flash mode...");
        esp->flash_spi_attach(*options.spiConnection);
    } else if (!options.stub) {
        // With the stub running and no pin choice, neither branch runs and no attach is sent from
        // here.
        job.stage(Stage::ConfiguringFlash);
        job.println("Enabling default SPI flash mode...");
        esp->flash_spi_attach(0);
    }

    if (options.flashSize) {
        job.stage(Stage::ConfiguringFlash);
        flash.name = *options.flashSize;
        job.println("Configuring flash size...");
        // Changes the name only if it is "detect": size id 0x16 becomes "4MB", then 4194304 bytes
        // below. An unknown id also becomes "4MB".
        detect_flash_size(*esp, flash);
        if (flash.name != "keep") {
            esp->flash_set_parameters(flash_size_bytes(flash.name));
        } else if (esp->isFamily(esp32Family())) {
            // "keep" leaves the image header alone, but the ESP32 ROM assumes a
            // 2 MB flash until told otherwise and refuses commands beyond it:
            // it is told the size the flash itself reports.
            FlashSizeState reported;
            // Detecting into a separate state keeps flash.name at "keep" for later header
            // patching.
            detect_flash_size(*esp, reported);
            esp->flash_set_parameters(flash_size_bytes(reported.name));
        }
    }
}

} // namespace romflash
