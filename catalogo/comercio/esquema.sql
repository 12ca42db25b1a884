-- Plantilla: comercio (Comercio, punto de venta)
-- Versión: 1
-- Origen: el punto de venta de la plataforma hospedada anterior (productos,
-- proveedores, clientes con fiado y ventas por organización); aquí es del usuario.
-- Fechas en milisegundos desde la época Unix; los días se agrupan en hora local.

CREATE TABLE IF NOT EXISTS comercio_productos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL CHECK (trim(nombre) <> ''),
  sku TEXT NOT NULL DEFAULT '',
  codigo_barras TEXT NOT NULL DEFAULT '',
  categoria TEXT NOT NULL DEFAULT '',
  precio_venta REAL NOT NULL DEFAULT 0 CHECK (typeof(precio_venta) = 'real' AND precio_venta >= 0),
  costo REAL NOT NULL DEFAULT 0 CHECK (typeof(costo) = 'real' AND costo >= 0),
  stock_actual REAL NOT NULL DEFAULT 0 CHECK (typeof(stock_actual) = 'real'),
  stock_minimo REAL NOT NULL DEFAULT 0 CHECK (typeof(stock_minimo) = 'real' AND stock_minimo >= 0),
  por_peso INTEGER NOT NULL DEFAULT 0 CHECK (por_peso IN (0, 1)),
  activo INTEGER NOT NULL DEFAULT 1 CHECK (activo IN (0, 1))
);

CREATE INDEX IF NOT EXISTS comercio_productos_nombre_idx ON comercio_productos (nombre);
CREATE INDEX IF NOT EXISTS comercio_productos_codigo_barras_idx ON comercio_productos (codigo_barras);

CREATE TABLE IF NOT EXISTS comercio_proveedores (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL CHECK (trim(nombre) <> ''),
  telefono TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  direccion TEXT NOT NULL DEFAULT ''
);

-- limite_credito 0 quiere decir sin límite.
CREATE TABLE IF NOT EXISTS comercio_clientes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  nombre TEXT NOT NULL CHECK (trim(nombre) <> ''),
  telefono TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  limite_credito REAL NOT NULL DEFAULT 0 CHECK (typeof(limite_credito) = 'real' AND limite_credito >= 0),
  saldo_pendiente REAL NOT NULL DEFAULT 0 CHECK (typeof(saldo_pendiente) = 'real'),
  notas TEXT NOT NULL DEFAULT ''
);

-- Movimientos de la cuenta de cada cliente: lo que se le fía y lo que abona.
CREATE TABLE IF NOT EXISTS comercio_fiado (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  id_cliente INTEGER NOT NULL REFERENCES comercio_clientes (id) ON DELETE CASCADE,
  tipo TEXT NOT NULL CHECK (tipo IN ('fiado', 'abono')),
  monto REAL NOT NULL CHECK (typeof(monto) = 'real' AND monto > 0),
  id_venta INTEGER REFERENCES comercio_ventas (id) ON DELETE SET NULL,
  notas TEXT NOT NULL DEFAULT '',
  fecha INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000)
);

CREATE INDEX IF NOT EXISTS comercio_fiado_cliente_idx ON comercio_fiado (id_cliente, fecha);

-- Una fila por producto vendido; las filas con el mismo ticket forman una venta.
CREATE TABLE IF NOT EXISTS comercio_ventas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ticket TEXT NOT NULL DEFAULT '',
  fecha INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER) * 1000),
  id_producto INTEGER REFERENCES comercio_productos (id) ON DELETE SET NULL,
  nombre TEXT NOT NULL DEFAULT '',
  cantidad REAL NOT NULL CHECK (typeof(cantidad) = 'real' AND cantidad > 0),
  precio_unitario REAL NOT NULL DEFAULT 0 CHECK (typeof(precio_unitario) = 'real' AND precio_unitario >= 0),
  costo REAL NOT NULL DEFAULT 0 CHECK (typeof(costo) = 'real'),
  descuento REAL NOT NULL DEFAULT 0 CHECK (typeof(descuento) = 'real' AND descuento >= 0),
  total REAL NOT NULL DEFAULT 0 CHECK (typeof(total) = 'real' AND total >= 0),
  metodo_pago TEXT NOT NULL CHECK (metodo_pago IN ('efectivo', 'tarjeta', 'transferencia', 'fiado')),
  id_cliente INTEGER REFERENCES comercio_clientes (id) ON DELETE SET NULL,
  cancelada INTEGER NOT NULL DEFAULT 0 CHECK (cancelada IN (0, 1)),
  notas TEXT NOT NULL DEFAULT '',
  CHECK (metodo_pago <> 'fiado' OR id_cliente IS NOT NULL)
);

CREATE INDEX IF NOT EXISTS comercio_ventas_fecha_idx ON comercio_ventas (fecha);
CREATE INDEX IF NOT EXISTS comercio_ventas_ticket_idx ON comercio_ventas (ticket);

-- Antes de cada movimiento de fiado: ni pasar el límite de crédito (cuando lo hay)
-- ni abonar más de lo que se debe. Se tolera una millonésima por el redondeo.
CREATE TRIGGER IF NOT EXISTS comercio_fiado_revisa
BEFORE INSERT ON comercio_fiado
BEGIN
  SELECT RAISE(ABORT, 'el fiado pasa el límite de crédito del cliente')
  FROM comercio_clientes c
  WHERE NEW.tipo = 'fiado' AND c.id = NEW.id_cliente
    AND c.limite_credito > 0
    AND c.saldo_pendiente + NEW.monto > c.limite_credito + 0.000001;
  SELECT RAISE(ABORT, 'el abono es mayor que lo que debe el cliente')
  FROM comercio_clientes c
  WHERE NEW.tipo = 'abono' AND c.id = NEW.id_cliente
    AND NEW.monto > c.saldo_pendiente + 0.000001;
END;

-- El saldo del cliente sube con cada fiado y baja con cada abono. Se redondea a
-- seis decimales para que una deuda pagada quede en 0 y no en un residuo.
CREATE TRIGGER IF NOT EXISTS comercio_fiado_saldo
AFTER INSERT ON comercio_fiado
BEGIN
  UPDATE comercio_clientes
  SET saldo_pendiente = round(saldo_pendiente
        + CASE WHEN NEW.tipo = 'fiado' THEN NEW.monto ELSE -NEW.monto END, 6)
  WHERE id = NEW.id_cliente;
END;

-- Una venta descuenta su cantidad del inventario y, si es fiada, carga el total
-- a la cuenta del cliente. Una fila que ya nace cancelada no mueve nada.
CREATE TRIGGER IF NOT EXISTS comercio_venta_registra
AFTER INSERT ON comercio_ventas
WHEN NEW.cancelada = 0
BEGIN
  UPDATE comercio_productos
  SET stock_actual = stock_actual - NEW.cantidad
  WHERE id = NEW.id_producto;
  INSERT INTO comercio_fiado (id_cliente, tipo, monto, id_venta, notas, fecha)
  SELECT NEW.id_cliente, 'fiado', NEW.total, NEW.id, 'venta ' || NEW.id, NEW.fecha
  WHERE NEW.metodo_pago = 'fiado' AND NEW.total > 0;
END;

-- Cancelar una venta regresa la mercancía y, si era fiada, baja la deuda del
-- cliente por el total de la venta, pero nunca por más de lo que debe hoy: si ya
-- abonó parte o todo, la cancelación no se rechaza y la deuda queda en 0.
-- Se vuelve a crear en cada instalación, para que una base instalada antes tome
-- esta regla.
DROP TRIGGER IF EXISTS comercio_venta_cancela;
CREATE TRIGGER IF NOT EXISTS comercio_venta_cancela
AFTER UPDATE OF cancelada ON comercio_ventas
WHEN OLD.cancelada = 0 AND NEW.cancelada = 1
BEGIN
  UPDATE comercio_productos
  SET stock_actual = stock_actual + NEW.cantidad
  WHERE id = NEW.id_producto;
  INSERT INTO comercio_fiado (id_cliente, tipo, monto, id_venta, notas, fecha)
  SELECT c.id, 'abono', min(NEW.total, c.saldo_pendiente), NEW.id,
         'cancelación de la venta ' || NEW.id,
         CAST(strftime('%s', 'now') AS INTEGER) * 1000
  FROM comercio_clientes c
  WHERE NEW.metodo_pago = 'fiado' AND NEW.total > 0
    AND c.id = NEW.id_cliente AND c.saldo_pendiente > 0;
END;
