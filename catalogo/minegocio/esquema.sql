-- Plantilla: minegocio (Mi negocio, hojas + chat con clientes)
-- Versión: 1
-- Origen: la app "mi negocio" de la plataforma hospedada anterior (hojas libres,
-- perfil con código QR y bandeja de mensajes por organización); aquí es del usuario.
-- Fechas en milisegundos desde la época Unix.

-- Hojas libres: cada una con su lista de columnas y filas de datos JSON.
CREATE TABLE IF NOT EXISTS minegocio_hojas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL UNIQUE CHECK (trim(nombre) <> ''),
  columnas TEXT NOT NULL DEFAULT '[]'
    CHECK (CASE WHEN json_valid(columnas) THEN json_type(columnas) = 'array' ELSE 0 END),
  creada INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE TABLE IF NOT EXISTS minegocio_filas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  id_hoja INTEGER NOT NULL REFERENCES minegocio_hojas (id) ON DELETE CASCADE,
  datos TEXT NOT NULL DEFAULT '{}'
    CHECK (CASE WHEN json_valid(datos) THEN json_type(datos) = 'object' ELSE 0 END),
  creada INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS minegocio_filas_hoja_idx ON minegocio_filas (id_hoja, id);

-- Una sola fila (id 1): el perfil del negocio con su código para el QR.
CREATE TABLE IF NOT EXISTS minegocio_perfil (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  nombre TEXT NOT NULL CHECK (trim(nombre) <> ''),
  oferta TEXT NOT NULL DEFAULT '',
  codigo_qr TEXT NOT NULL UNIQUE CHECK (trim(codigo_qr) <> ''),
  creado INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

-- Clientes que escriben por algún canal (el QR, WhatsApp, Telegram...); la
-- referencia es su teléfono, usuario o id en ese canal.
CREATE TABLE IF NOT EXISTS minegocio_contactos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL CHECK (trim(nombre) <> ''),
  canal TEXT NOT NULL DEFAULT 'qr',
  referencia TEXT NOT NULL DEFAULT '',
  ultimo_mensaje TEXT NOT NULL DEFAULT '',
  actualizado INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000),
  UNIQUE (canal, referencia)
);

CREATE TABLE IF NOT EXISTS minegocio_mensajes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  id_contacto INTEGER NOT NULL REFERENCES minegocio_contactos (id) ON DELETE CASCADE,
  rol TEXT NOT NULL DEFAULT 'cliente' CHECK (rol IN ('cliente', 'negocio', 'asistente')),
  cuerpo TEXT NOT NULL CHECK (trim(cuerpo) <> ''),
  creado INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS minegocio_mensajes_contacto_idx ON minegocio_mensajes (id_contacto, creado);

-- Cada mensaje nuevo queda como vista previa de su conversación en la bandeja.
CREATE TRIGGER IF NOT EXISTS minegocio_mensaje_actualiza_contacto
AFTER INSERT ON minegocio_mensajes
BEGIN
  UPDATE minegocio_contactos
  SET ultimo_mensaje = substr(NEW.cuerpo, 1, 120),
      actualizado = NEW.creado
  WHERE id = NEW.id_contacto;
END;
