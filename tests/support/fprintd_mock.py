'''A python-dbusmock template of fprintd (net.reactivated.Fprint) with one fingerprint reader.

Run it on a private bus that stands for the system bus:

    /usr/bin/python3 -m dbusmock --system --template tests/support/fprintd_mock.py -l CALLS.log -p JSON

Parameters (all optional):
    device              false: the manager has no reader (GetDefaultDevice fails with NoSuchDevice)
    enrolled            {user name: [finger names]}; a user without fingers gets NoEnrolledPrints
    claim_error         an fprintd error name (AlreadyInUse, PermissionDenied, ...) that Claim raises
    verify_start_error  an fprintd error name that VerifyStart raises
    verify              [[result, done], ...]: the VerifyStatus signals sent after VerifyStart, 50 ms
                        apart; empty: the reader waits until VerifyStop
    verify_runs         [[[result, done], ...], ...]: as `verify`, one list for each VerifyStart in turn
                        (the last one for every further start); takes the place of `verify`
'''

import dbus
from gi.repository import GLib

BUS_NAME = 'net.reactivated.Fprint'
MAIN_OBJ = '/net/reactivated/Fprint/Manager'
MAIN_IFACE = 'net.reactivated.Fprint.Manager'
SYSTEM_BUS = True

DEVICE_PATH = '/net/reactivated/Fprint/Device/0'
DEVICE_IFACE = 'net.reactivated.Fprint.Device'


def fprint_error(name):
    return dbus.exceptions.DBusException(f'mock: {name}', name='net.reactivated.Fprint.Error.' + name)


def load(mock, parameters):
    has_device = parameters.get('device', True)
    enrolled = parameters.get('enrolled', {})
    claim_error = parameters.get('claim_error', '')
    verify_start_error = parameters.get('verify_start_error', '')
    runs = parameters.get('verify_runs') or [parameters.get('verify', [])]
    state = {'claimed_by': None, 'timers': [], 'verifying': False, 'starts': 0}

    def get_default_device(_self):
        if not has_device:
            raise fprint_error('NoSuchDevice')
        return dbus.ObjectPath(DEVICE_PATH)

    def get_devices(_self):
        return dbus.Array([dbus.ObjectPath(DEVICE_PATH)] if has_device else [], signature='o')

    mock.AddMethods(MAIN_IFACE, [
        ('GetDefaultDevice', '', 'o', get_default_device),
        ('GetDevices', '', 'ao', get_devices),
    ])
    if not has_device:
        return

    def list_enrolled(_self, user):
        fingers = enrolled.get(user, [])
        if not fingers:
            raise fprint_error('NoEnrolledPrints')
        return dbus.Array(fingers, signature='s')

    def claim(_self, user):
        if claim_error:
            raise fprint_error(claim_error)
        if state['claimed_by'] is not None:
            raise fprint_error('AlreadyInUse')
        state['claimed_by'] = user

    def release(_self):
        if state['claimed_by'] is None:
            raise fprint_error('ClaimDevice')
        state['claimed_by'] = None

    def verify_start(self, _finger):
        if state['claimed_by'] is None:
            raise fprint_error('ClaimDevice')
        if verify_start_error:
            raise fprint_error(verify_start_error)
        if not enrolled.get(state['claimed_by']):
            raise fprint_error('NoEnrolledPrints')
        # As fprintd: a verification, also one that has ended, must be stopped before the next starts.
        if state['verifying']:
            raise fprint_error('AlreadyInUse')
        state['verifying'] = True
        script = runs[min(state['starts'], len(runs) - 1)]
        state['starts'] += 1

        def emit(result, done):
            self.EmitSignal(DEVICE_IFACE, 'VerifyStatus', 'sb', [result, done])
            return False

        for i, (result, done) in enumerate(script):
            state['timers'].append(GLib.timeout_add(50 * (i + 1), emit, result, done))

    def verify_stop(_self):
        state['verifying'] = False
        for timer in state['timers']:
            if GLib.MainContext.default().find_source_by_id(timer):
                GLib.source_remove(timer)
        state['timers'].clear()

    mock.AddObject(DEVICE_PATH, DEVICE_IFACE, {
        'name': dbus.String('Mock reader', variant_level=1),
        'scan-type': dbus.String('press', variant_level=1),
        'num-enroll-stages': dbus.Int32(5, variant_level=1),
    }, [
        ('ListEnrolledFingers', 's', 'as', list_enrolled),
        ('Claim', 's', '', claim),
        ('Release', '', '', release),
        ('VerifyStart', 's', '', verify_start),
        ('VerifyStop', '', '', verify_stop),
    ])
