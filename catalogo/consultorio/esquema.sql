-- Plantilla: consultorio (Consultorio)
-- Versión: 1
-- Origen: la app de consultorio de la plataforma hospedada anterior (pacientes,
-- servicios, horario, agenda, expediente, inventario y caja por organización);
-- aquí es del usuario.
-- Fechas y horas locales como texto: AAAA-MM-DD HH:MM:SS y AAAA-MM-DD.
-- Una fecha es válida cuando sumarle cero días la deja igual: así se rechazan
-- días que no existen, como el 30 de febrero, que date() solo devolvería tal cual.

CREATE TABLE IF NOT EXISTS consultorio_pacientes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL CHECK (trim(nombre) <> ''),
  telefono TEXT NOT NULL DEFAULT '',
  correo TEXT NOT NULL DEFAULT '',
  fecha_nacimiento TEXT CHECK (fecha_nacimiento IS NULL OR date(fecha_nacimiento, '+0 days') IS fecha_nacimiento),
  direccion TEXT NOT NULL DEFAULT '',
  contacto_emergencia TEXT NOT NULL DEFAULT '',
  telefono_emergencia TEXT NOT NULL DEFAULT '',
  alergias TEXT NOT NULL DEFAULT '',
  enfermedades TEXT NOT NULL DEFAULT '',
  medicamentos TEXT NOT NULL DEFAULT '',
  observaciones TEXT NOT NULL DEFAULT '',
  etiquetas TEXT NOT NULL DEFAULT '',
  alta TEXT NOT NULL DEFAULT (datetime('now', 'localtime')) CHECK (datetime(alta, '+0 days') IS alta),
  actualizado TEXT NOT NULL DEFAULT (datetime('now', 'localtime')) CHECK (datetime(actualizado, '+0 days') IS actualizado)
);

CREATE INDEX IF NOT EXISTS consultorio_pacientes_nombre_idx ON consultorio_pacientes (nombre);

CREATE TABLE IF NOT EXISTS consultorio_servicios (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL CHECK (trim(nombre) <> ''),
  categoria TEXT NOT NULL DEFAULT '',
  precio REAL NOT NULL DEFAULT 0 CHECK (typeof(precio) = 'real' AND precio >= 0),
  duracion_minutos INTEGER NOT NULL DEFAULT 30
    CHECK (typeof(duracion_minutos) = 'integer' AND duracion_minutos > 0),
  descripcion TEXT NOT NULL DEFAULT '',
  indicaciones_previas TEXT NOT NULL DEFAULT '',
  indicaciones_posteriores TEXT NOT NULL DEFAULT '',
  activo INTEGER NOT NULL DEFAULT 1 CHECK (activo IN (0, 1))
);

-- Horario semanal: una fila por día (0 domingo a 6 sábado). Un día sin fila
-- acepta citas a cualquier hora.
CREATE TABLE IF NOT EXISTS consultorio_horario (
  dia INTEGER PRIMARY KEY CHECK (dia BETWEEN 0 AND 6),
  activo INTEGER NOT NULL DEFAULT 1 CHECK (activo IN (0, 1)),
  hora_inicio TEXT NOT NULL DEFAULT '09:00:00' CHECK (time(hora_inicio, '+0 seconds') IS hora_inicio),
  hora_fin TEXT NOT NULL DEFAULT '18:00:00' CHECK (time(hora_fin, '+0 seconds') IS hora_fin),
  CHECK (hora_fin > hora_inicio)
);

CREATE TABLE IF NOT EXISTS consultorio_agenda (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  id_paciente INTEGER REFERENCES consultorio_pacientes (id) ON DELETE SET NULL,
  id_servicio INTEGER REFERENCES consultorio_servicios (id) ON DELETE SET NULL,
  inicio TEXT NOT NULL CHECK (datetime(inicio, '+0 days') IS inicio),
  fin TEXT NOT NULL CHECK (datetime(fin, '+0 days') IS fin),
  estado TEXT NOT NULL DEFAULT 'pendiente'
    CHECK (estado IN ('pendiente', 'confirmada', 'en_espera', 'atendida', 'cancelada', 'no_asistio')),
  costo REAL CHECK (costo IS NULL OR (typeof(costo) = 'real' AND costo >= 0)),
  notas TEXT NOT NULL DEFAULT '',
  alta TEXT NOT NULL DEFAULT (datetime('now', 'localtime')) CHECK (datetime(alta, '+0 days') IS alta),
  CHECK (fin > inicio)
);

CREATE INDEX IF NOT EXISTS consultorio_agenda_inicio_idx ON consultorio_agenda (inicio);

-- Una cita vigente no se empalma con otra vigente (las canceladas y las de
-- "no asistió" no ocupan lugar) ni sale del horario de su día. Las fechas
-- inválidas se dejan pasar aquí para que las rechacen las restricciones CHECK.
CREATE TRIGGER IF NOT EXISTS consultorio_agenda_revisa_alta
BEFORE INSERT ON consultorio_agenda
WHEN datetime(NEW.inicio, '+0 days') IS NEW.inicio AND datetime(NEW.fin, '+0 days') IS NEW.fin AND NEW.fin > NEW.inicio
BEGIN
  SELECT RAISE(ABORT, 'la cita se empalma con otra')
  WHERE NEW.estado NOT IN ('cancelada', 'no_asistio')
    AND EXISTS (SELECT 1 FROM consultorio_agenda a
                WHERE a.estado NOT IN ('cancelada', 'no_asistio')
                  AND a.inicio < NEW.fin AND NEW.inicio < a.fin);
  SELECT RAISE(ABORT, 'la cita queda fuera del horario de atención')
  FROM consultorio_horario h
  WHERE h.dia = CAST(strftime('%w', NEW.inicio) AS INTEGER)
    AND (h.activo = 0
         OR time(NEW.inicio) < h.hora_inicio
         OR NEW.fin > date(NEW.inicio) || ' ' || h.hora_fin);
END;

-- Las mismas reglas cuando una cita cambia de hora o vuelve a estar vigente
-- (pasa de cancelada o de "no asistió" a otro estado): el horario pudo cambiar
-- mientras estaba cancelada. Se vuelve a crear en cada instalación, para que una
-- base instalada antes tome estas reglas.
DROP TRIGGER IF EXISTS consultorio_agenda_revisa_cambio;
CREATE TRIGGER IF NOT EXISTS consultorio_agenda_revisa_cambio
BEFORE UPDATE OF inicio, fin, estado ON consultorio_agenda
WHEN datetime(NEW.inicio, '+0 days') IS NEW.inicio AND datetime(NEW.fin, '+0 days') IS NEW.fin AND NEW.fin > NEW.inicio
BEGIN
  SELECT RAISE(ABORT, 'la cita se empalma con otra')
  WHERE NEW.estado NOT IN ('cancelada', 'no_asistio')
    AND (NEW.inicio IS NOT OLD.inicio OR NEW.fin IS NOT OLD.fin
         OR OLD.estado IN ('cancelada', 'no_asistio'))
    AND EXISTS (SELECT 1 FROM consultorio_agenda a
                WHERE a.id <> NEW.id
                  AND a.estado NOT IN ('cancelada', 'no_asistio')
                  AND a.inicio < NEW.fin AND NEW.inicio < a.fin);
  SELECT RAISE(ABORT, 'la cita queda fuera del horario de atención')
  FROM consultorio_horario h
  WHERE (NEW.inicio IS NOT OLD.inicio OR NEW.fin IS NOT OLD.fin
         OR (OLD.estado IN ('cancelada', 'no_asistio')
             AND NEW.estado NOT IN ('cancelada', 'no_asistio')))
    AND h.dia = CAST(strftime('%w', NEW.inicio) AS INTEGER)
    AND (h.activo = 0
         OR time(NEW.inicio) < h.hora_inicio
         OR NEW.fin > date(NEW.inicio) || ' ' || h.hora_fin);
END;

CREATE TABLE IF NOT EXISTS consultorio_historial (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  id_paciente INTEGER NOT NULL REFERENCES consultorio_pacientes (id) ON DELETE CASCADE,
  id_agenda INTEGER REFERENCES consultorio_agenda (id) ON DELETE SET NULL,
  fecha TEXT NOT NULL DEFAULT (datetime('now', 'localtime')) CHECK (datetime(fecha, '+0 days') IS fecha),
  motivo TEXT NOT NULL DEFAULT '',
  diagnostico TEXT NOT NULL DEFAULT '',
  tratamiento TEXT NOT NULL DEFAULT '',
  receta TEXT NOT NULL DEFAULT '',
  notas TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS consultorio_historial_paciente_idx ON consultorio_historial (id_paciente, fecha);

CREATE TABLE IF NOT EXISTS consultorio_inventario (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL CHECK (trim(nombre) <> ''),
  categoria TEXT NOT NULL DEFAULT '',
  existencia REAL NOT NULL DEFAULT 0 CHECK (typeof(existencia) = 'real'),
  existencia_minima REAL NOT NULL DEFAULT 0
    CHECK (typeof(existencia_minima) = 'real' AND existencia_minima >= 0),
  costo_unitario REAL CHECK (costo_unitario IS NULL OR (typeof(costo_unitario) = 'real' AND costo_unitario >= 0)),
  proveedor TEXT NOT NULL DEFAULT '',
  caducidad TEXT CHECK (caducidad IS NULL OR date(caducidad, '+0 days') IS caducidad),
  observaciones TEXT NOT NULL DEFAULT ''
);

-- Entradas, salidas, ajustes (que pueden ser negativos) y bajas por caducidad.
CREATE TABLE IF NOT EXISTS consultorio_inventario_mov (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  id_inventario INTEGER NOT NULL REFERENCES consultorio_inventario (id) ON DELETE CASCADE,
  tipo TEXT NOT NULL CHECK (tipo IN ('entrada', 'salida', 'ajuste', 'caducidad')),
  cantidad REAL NOT NULL CHECK (typeof(cantidad) = 'real' AND cantidad <> 0
    AND (cantidad > 0 OR tipo = 'ajuste')),
  costo REAL CHECK (costo IS NULL OR (typeof(costo) = 'real' AND costo >= 0)),
  comentario TEXT NOT NULL DEFAULT '',
  fecha TEXT NOT NULL DEFAULT (datetime('now', 'localtime')) CHECK (datetime(fecha, '+0 days') IS fecha)
);

CREATE TRIGGER IF NOT EXISTS consultorio_inventario_mov_existencia
AFTER INSERT ON consultorio_inventario_mov
BEGIN
  UPDATE consultorio_inventario
  SET existencia = existencia
        + CASE WHEN NEW.tipo IN ('entrada', 'ajuste') THEN NEW.cantidad ELSE -NEW.cantidad END
  WHERE id = NEW.id_inventario;
END;

-- La caja: ingresos y gastos por fecha.
CREATE TABLE IF NOT EXISTS consultorio_administracion (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tipo TEXT NOT NULL CHECK (tipo IN ('ingreso', 'gasto')),
  categoria TEXT NOT NULL DEFAULT '',
  concepto TEXT NOT NULL DEFAULT '',
  monto REAL NOT NULL CHECK (typeof(monto) = 'real' AND monto > 0),
  metodo TEXT CHECK (metodo IS NULL OR metodo IN ('efectivo', 'tarjeta', 'transferencia')),
  id_agenda INTEGER REFERENCES consultorio_agenda (id) ON DELETE SET NULL,
  fecha TEXT NOT NULL DEFAULT (date('now', 'localtime')) CHECK (date(fecha, '+0 days') IS fecha),
  observaciones TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS consultorio_administracion_fecha_idx ON consultorio_administracion (fecha);

-- Un cobro ligado a una cita necesita un monto: cuando la cita no tiene costo y
-- no se dijo cuánto, se pide antes de escribir nada (y la cita no se marca).
CREATE TRIGGER IF NOT EXISTS consultorio_cobro_pide_monto
BEFORE INSERT ON consultorio_administracion
WHEN NEW.tipo = 'ingreso' AND NEW.id_agenda IS NOT NULL
  AND typeof(NEW.monto) IN ('integer', 'real') AND NEW.monto <= 0
BEGIN
  SELECT RAISE(ABORT, 'el monto a cobrar debe ser mayor que 0: si la cita no tiene costo, indica el monto');
END;

-- Cobrar una cita la da por atendida, salvo que estuviera cancelada o no asistiera.
CREATE TRIGGER IF NOT EXISTS consultorio_cobro_atiende_cita
AFTER INSERT ON consultorio_administracion
WHEN NEW.tipo = 'ingreso' AND NEW.id_agenda IS NOT NULL
BEGIN
  UPDATE consultorio_agenda
  SET estado = 'atendida'
  WHERE id = NEW.id_agenda AND estado NOT IN ('cancelada', 'no_asistio');
END;
