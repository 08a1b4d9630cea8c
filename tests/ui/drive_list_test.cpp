// Tests of the chooser's drive list: which mounts of a system it offers.
#include <QDir>
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ui/drive_list.h"

namespace fs = std::filesystem;

namespace {

// The mounts of a desktop seen from inside a container: the system's own, a
// container's bind mounts, the user's disks and media, a network share.
constexpr const char* kMountInfo =
    "21 1 0:20 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/l\n"
    "22 21 0:21 / /proc rw,nosuid - proc proc rw\n"
    "23 21 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
    "24 21 0:6 / /dev rw,nosuid - devtmpfs udev rw\n"
    "25 24 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
    "26 21 0:24 / /run rw - tmpfs tmpfs rw\n"
    "27 26 0:25 / /run/user/1000 rw - tmpfs tmpfs rw\n"
    "28 21 8:1 /var/lib/docker/containers/ab/hosts /etc/hosts rw - ext4 /dev/sda1 rw\n"
    "29 21 8:1 /srv/work /work rw - ext4 /dev/sda1 rw\n"
    "30 21 8:2 / /boot/efi rw - vfat /dev/sda2 rw\n"
    "31 21 7:3 / /snap/core/123 ro - squashfs /dev/loop3 ro\n"
    "32 21 8:17 / /media/me/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
    "33 21 8:33 / /run/media/me/CARD rw - exfat /dev/sdc1 rw\n"
    "34 21 8:49 / /data rw - ext4 /dev/sdd1 rw\n"
    "35 21 8:49 / /data-again rw - ext4 /dev/sdd1 rw\n"
    "36 21 0:40 / /home/me/remote rw - fuse.sshfs me@host: rw\n"
    "37 21 0:41 / /mnt/share rw - cifs //server/share rw\n"
    "38 21 0:42 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
    "garbage line\n";

}  // namespace

class DriveListTest : public QObject {
  Q_OBJECT

 private slots:
  void mountInfoIsParsedWithEscapes() {
    const std::vector<mabrel::MountEntry> mounts = mabrel::parseMountInfo(kMountInfo);
    QCOMPARE(mounts.size(), std::size_t{18});
    QCOMPARE(mounts[7].root, std::string("/var/lib/docker/containers/ab/hosts"));
    QCOMPARE(mounts[11].point, fs::path("/media/me/USB STICK"));
    QCOMPARE(mounts[11].type, std::string("vfat"));
    QCOMPARE(mounts[11].source, std::string("/dev/sdb1"));
    QCOMPARE(mounts[11].device, std::string("8:17"));
  }

  void onlyTheUsersVolumesAreOffered() {
    const std::vector<fs::path> shown =
        mabrel::userVolumes(mabrel::parseMountInfo(kMountInfo), fs::path("/home/me"));
    // Not the system's mounts, the container's binds, the boot partition, the
    // snap, nor the second mount of the same disk.
    const std::vector<fs::path> expected = {"/media/me/USB STICK", "/run/media/me/CARD", "/data",
                                            "/home/me/remote", "/mnt/share"};
    QCOMPARE(shown, expected);
  }

  void theCurrentFoldersVolumeAndHomeAreAlwaysOffered() {
    const fs::path current = fs::current_path();
    const std::vector<fs::path> drives = mabrel::driveList(current);
    QVERIFY(std::is_sorted(drives.begin(), drives.end()));
#ifdef _WIN32
    // Windows has no one root: the drive of the current folder stands for it.
    const fs::path root = current.root_path();
#else
    const fs::path root("/");
#endif
    QVERIFY(std::find(drives.begin(), drives.end(), root) != drives.end());
    const std::size_t holding = mabrel::driveHolding(drives, current);
    QVERIFY(holding < drives.size());
#ifdef __linux__
    QVERIFY(std::find(drives.begin(), drives.end(), fs::path(QDir::homePath().toStdString())) !=
            drives.end());
    // No pseudo file system of the machine is offered unless it holds the
    // current folder.
    for (const fs::path& drive : drives) {
      QVERIFY2(drive != "/proc" && drive != "/sys" && drive != "/dev/shm", drive.c_str());
    }
#endif
  }

  void theDeepestDriveHoldsAFolder() {
    const std::vector<fs::path> drives = {"/", "/home/me", "/home/me/remote", "/media/me/USB"};
    struct Case {
      const char* folder;
      std::size_t drive;
    };
    const Case cases[] = {
        {"/", 0},
        {"/etc", 0},
        {"/home", 0},
        {"/home/me", 1},
        {"/home/me/a", 1},
        {"/home/mew", 0},
        {"/home/me/remote", 2},
        {"/home/me/remote/x/y", 2},
        {"/media/me/USB/DCIM", 3},
    };
    for (const Case& c : cases) {
      QCOMPARE(mabrel::driveHolding(drives, c.folder), c.drive);
    }
    QCOMPARE(mabrel::driveHolding({"/media/x"}, "/home"), std::size_t{1});
  }
};

QTEST_MAIN(DriveListTest)
#include "drive_list_test.moc"
